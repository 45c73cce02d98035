; 8x8 sprites: the arrow in its four flips and four palettes (top row); three balls overlapping,
; each later sprite over the earlier ones (second row); sprites behind a row of half-filled tiles,
; which show only where the background is 0, their own 0s included, beside one in front (third
; row); one sprite at X 250 running past the picture's right edge, one at Y 239 drawn below the
; picture and one at Y 240 not drawn at all.
.include "fixture.inc"
NROM_HEADER 0

.segment "CODE"
reset:
    START_UP spritePalette

    ; Tile row 15 (NES rows 120-127), columns 4 to 19: left half value 3, right half 0.
    SET_VRAM $2000 + 15 * 32 + 4
    lda #$09
    ldx #16
:   sta PPUDATA
    dex
    bne :-
    ; A frame tile under the sprite that leaves the picture on the right.
    SET_VRAM $2000 + 22 * 32 + 31
    lda #$04
    sta PPUDATA

    LOAD_SPRITES sprites, spritesEnd - sprites
    SET_SCROLL 0, 0
forever:
    jmp forever

nmi:
    rti

.segment "RODATA"
spritePalette:
    .byte $15, $19, $1A, $1B, $16, $1C, $1D, $1E, $17, $11, $12, $13, $18, $1F, $14, $1C
;           Y    tile  attributes  X
sprites:
    .byte  40, $05, $00,  40
    .byte  40, $05, $41,  60
    .byte  40, $05, $82,  80
    .byte  40, $05, $C3, 100
    .byte  80, $08, $01,  40
    .byte  80, $08, $02,  44
    .byte  80, $08, $03,  48
    .byte 119, $08, $20,  48
    .byte 119, $05, $21,  68
    .byte 119, $08, $02,  88
    .byte 119, $03, $23, 108
    .byte 176, $05, $01, 250
    .byte 239, $08, $01, 200
    .byte 240, $03, $00, 220
spritesEnd:

.segment "VECTORS"
    .word nmi, reset, nmi
