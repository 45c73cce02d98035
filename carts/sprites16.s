; 8x16 sprites (bit 5 of PpuControl): each is its tile as the lower half and the tile before it in
; the pattern-table view as the upper half, coloured by 4 x palette + value directly. From the left:
; the figure, the figure flipped vertically (each half within itself), the figure flipped
; horizontally (not drawn at all), tile 0 (its upper half from above the view), tile $30 (its upper
; half from the end of the view row above, tile $2F) and the figure behind a row of half-filled tiles.
.include "fixture.inc"
NROM_HEADER 0

.segment "CODE"
reset:
    START_UP spritePalette
    SET_VRAM $2000 + 12 * 32 + 4
    lda #$09
    ldx #24
:   sta PPUDATA
    dex
    bne :-
    LOAD_SPRITES sprites, spritesEnd - sprites
    SET_SCROLL 0, 0
    lda #$20
    sta PPUCTRL
forever:
    jmp forever

nmi:
    rti

.segment "RODATA"
spritePalette: .res 16, $10
;           Y    tile  attributes  X
sprites:
    .byte  40, $21, $00,  40
    .byte  40, $21, $81,  60
    .byte  40, $21, $42,  80
    .byte  40, $00, $03, 100
    .byte  40, $30, $01, 120
    .byte  88, $21, $22,  64
    .byte  88, $21, $01,  96
spritesEnd:

.segment "VECTORS"
    .word nmi, reset, nmi
