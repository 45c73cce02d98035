; A cartridge with an undecoded opcode in its main loop: once per vertical blank the loop runs the
; byte $02, which no instruction has (a one-byte turn that switches step mode on), and then counts
; the pass. Its start-up reads PPUSTATUS and writes PPUDATA, registers whose file bytes are not what
; the instructions read or write.
.include "nrom.inc"

NROM_HEADER 0

.segment "ZEROPAGE"
frames:     .res 1
passes:     .res 2

.segment "CODE"
reset:
    RESET_CPU
    lda PPUSTATUS
    lda #$3F
    sta PPUADDR
    lda #$00
    sta PPUADDR
    lda #$0F
    sta PPUDATA
    lda #0
    sta frames
    sta passes
    sta passes+1
    lda #$80
    sta PPUCTRL             ; NMI on

MainLoop:
    lda frames
@wait:
    cmp frames
    beq @wait
Undecoded:
    .byte $02
    inc passes
    bne MainLoop
    inc passes+1
    jmp MainLoop

nmi:
    inc frames
    rti

.segment "VECTORS"
    .word nmi, reset, reset

.segment "CHARS"
    .res 16
