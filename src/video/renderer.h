// The frame renderer: one whole NES picture from VRAM.VRL, the sprite table and the PPU registers,
// its tiles copied from the pattern-table view on the screen.
#pragma once

#include "platform/display.h"

constexpr int PictureX = 15; // the screen place of the picture's top-left NES pixel
constexpr int PictureY = 15;
constexpr int PictureWidth = 256;
constexpr int PictureHeight = 240;

struct RenderState {
    float PaletteSwitch = 0; // 1: program the display palette from the NES palette every frame
    int BackgroundIndexOf[16] = {};
    int SpriteColourMap[16] = {};
    PixelBlock tileBlock; // scratch for the tile copies, kept only so its storage is allocated once
};

struct Machine;

void RenderFrame(Machine& machine);
