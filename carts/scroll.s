; Scrolling with each base name table. Name table k is filled with the digit k under palette k,
; its top row and left column with frame tiles, so the seams between the tables show. The scroll
; is fixed at X 92, Y 53 (fine offsets 4 and 5, bit 3 of X set); the NMI steps the base name table
; every 8 frames: 0, 1, 2, 3, 0, ...
.include "fixture.inc"
NROM_HEADER 0

.segment "ZEROPAGE"
frames: .res 1

; The VRAM address to the start of name table X, at $2000 + $400 X. Changes A.
.macro SET_TABLE_X
    txa
    asl
    asl
    ora #$20
    sta PPUADDR
    lda #0
    sta PPUADDR
.endmacro

.segment "CODE"
reset:
    START_UP palettes

    ; The four tables: digits, then frame tiles along the top row and down the left column.
    ldx #0
@table:
    SET_TABLE_X
    txa
    pha
    ora #$10            ; the digit tile of k
    jsr FillNames
    pla
    tax
    lda attributeBytes,x
    jsr FillAttributes
    inx
    cpx #4
    bne @table

    ldx #0
@frames:
    SET_TABLE_X
    lda #$04
    ldy #32
:   sta PPUDATA
    dey
    bne :-
    SET_TABLE_X
    lda #$04            ; step 32: down the left column
    sta PPUCTRL
    lda #$04
    ldy #30
:   sta PPUDATA
    dey
    bne :-
    lda #0
    sta PPUCTRL
    inx
    cpx #4
    bne @frames

    SET_SCROLL 92, 53
    lda #$80            ; NMI on, base name table 0
    sta PPUCTRL
forever:
    jmp forever

nmi:
    pha
    inc frames
    lda frames
    lsr
    lsr
    lsr
    and #3
    ora #$80
    sta PPUCTRL
    pla
    rti

.segment "RODATA"
attributeBytes: .byte $00, $55, $AA, $FF
palettes:       .byte $10, $19, $1A, $1B, $10, $1C, $1D, $1E, $10, $11, $12, $13, $10, $14, $15, $16

.segment "VECTORS"
    .word nmi, reset, nmi
