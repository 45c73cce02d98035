; Attribute palettes: name table 0 is all stripe tiles (pattern values 0, 1, 2, 3 side by side) and
; block (bx, by) takes palette (bx + by) AND 3, so the picture shows diagonal bands of the colour
; indices 4 x palette + value. Row 7 of the attribute table covers the last tile row in its upper
; half only.
.include "fixture.inc"
NROM_HEADER 0

.segment "CODE"
reset:
    START_UP spritePalette
    SET_VRAM $2000
    lda #$06
    jsr FillNames
    ldx #0
:   lda attributeBytes,x
    sta PPUDATA
    inx
    cpx #64
    bne :-
    SET_SCROLL 0, 0
forever:
    jmp forever

nmi:
    rti

.segment "RODATA"
; Byte 8j + i covers blocks (2i, 2j) bits 1-0, (2i+1, 2j) bits 3-2, (2i, 2j+1) bits 5-4 and
; (2i+1, 2j+1) bits 7-6.
attributeBytes:
.repeat 64, n
    .byte ((2 * (n .mod 8) + 2 * (n / 8)) & 3) | (((2 * (n .mod 8) + 2 * (n / 8) + 1) & 3) << 2) | (((2 * (n .mod 8) + 2 * (n / 8) + 1) & 3) << 4) | (((2 * (n .mod 8) + 2 * (n / 8) + 2) & 3) << 6)
.endrepeat
spritePalette: .res 16, $10

.segment "VECTORS"
    .word nmi, reset, nmi
