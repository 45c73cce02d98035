; The NMI and the sprite-0 flag. Sprite 0 sits at Y 100 with sprites shown, so the flag rises at
; line 101 and falls with vertical blank's end at line 262. After the fall the main loop counts its
; turns until the flag rises again; the NMI handler shows, as hex digits in the top row: that count
; (4 digits), the status byte it read in vertical blank (2) and the frame number (2).
.include "fixture.inc"
NROM_HEADER 0

.segment "ZEROPAGE"
frames:  .res 1
count:   .res 2
hit:     .res 2
status:  .res 1

.segment "CODE"
reset:
    START_UP spritePalette
    LOAD_SPRITES sprites, 4
    SET_SCROLL 0, 0
    lda #$10            ; sprites shown: the sprite-0 test runs
    sta PPUMASK
    lda #$80            ; NMI on
    sta PPUCTRL

main:
    bit PPUSTATUS       ; wait for the flag to fall at line 262
    bvs main
    lda #0
    sta count
    sta count+1
rising:
    inc count
    bne :+
    inc count+1
:   bit PPUSTATUS
    bvc rising
    lda count
    sta hit
    lda count+1
    sta hit+1
    jmp main

; Straight-line code: the same instructions every frame.
nmi:
    pha
    lda PPUSTATUS
    sta status
    SET_VRAM $2042
    lda hit+1
    jsr ShowByte
    lda hit
    jsr ShowByte
    lda #0
    sta PPUDATA
    lda status
    jsr ShowByte
    lda #0
    sta PPUDATA
    lda frames
    jsr ShowByte
    inc frames
    pla
    rti

; A as two digit tiles at the current VRAM address.
ShowByte:
    pha
    lsr
    lsr
    lsr
    lsr
    ora #$10
    sta PPUDATA
    pla
    and #$0F
    ora #$10
    sta PPUDATA
    rts

.segment "RODATA"
spritePalette: .byte $10, $1C, $1D, $1E, $10, $10, $10, $10, $10, $10, $10, $10, $10, $10, $10, $10
sprites:       .byte 100, $08, $00, 120

.segment "VECTORS"
    .word nmi, reset, nmi
