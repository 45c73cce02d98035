; Routines to test one at a time, and a main loop that calls one of known cycles every round. The
; NMI counts vertical blanks.
.include "nrom.inc"

NROM_HEADER 0

.segment "ZEROPAGE"
Operand:    .res 1
Sum:        .res 1
Counter:    .res 2          ; low byte first
NmiCount:   .res 1

.segment "CODE"
Reset:
    RESET_CPU
    lda #0
    sta PPUMASK
    sta NmiCount
    lda #$80
    sta PPUCTRL             ; NMI on
MainLoop:
    jsr Delay
    jmp MainLoop

; A = A + Operand + C, kept in Sum too.
AddWithCarry:
    adc Operand
    sta Sum
    rts

; Counter = Counter + 1, across a page.
Increment16:
    inc Counter
    bne @done
    inc Counter+1
@done:
    rts

; Swaps X and Y through the stack; A is kept.
SwapXY:
    pha
    txa
    pha
    tya
    tax
    pla
    tay
    pla
    rts

; LDX #10, ten rounds of DEX and BNE, RTS: 2 + 10 x (2 + 2) + 6 cycles.
Delay:
    ldx #10
@again:
    dex
    bne @again
    rts

; Never returns.
Forever:
    jmp Forever

Nmi:
    inc NmiCount
    rti

.segment "VECTORS"
    .word Nmi, Reset, Reset
