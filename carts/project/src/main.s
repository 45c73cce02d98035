; A cartridge laid out as a project is: sources in src/, assembled from the project's root
; (ca65 -g src/main.s), the debug info in build/. The main loop and the NMI call the same routine
; (src/calls.inc); the stores of the loop reach memory through (zp),Y, through zp,X across the end
; of page zero, and into the second byte of a word.
PPUCTRL = $2000

.segment "HEADER"
    .byte "NES", $1A, 1, 1, 0, 0

.segment "ZEROPAGE"
Counter:    .res 1          ; one more at each call of Bump
Pointer:    .res 2          ; where the loop's indirect store goes
Word:       .res 2
Wrapped:    .res 1          ; at $05, reached by sta $15,x with x = $F0

.segment "LOWRAM"
Low:        .res 1          ; RAM at $0100, not the zero page

.segment "BSS"
Table:      .res 8

.segment "CODE"
Reset:
    sei
    cld
    ldx #$FF
    txs
    lda #<Table
    sta Pointer
    lda #>Table
    sta Pointer+1
    lda #$80
    sta PPUCTRL             ; the NMI at every vertical blank
MainLoop:
    jsr Bump
    ldx #2
    ldy #5
    lda Counter
    sta (Pointer),y         ; Table+5, whatever x holds
    ldx #$F0
    sta $15,x               ; $15 + $F0 folds to $05: Wrapped
    sta Word+1
    sta Low
    jmp MainLoop

Nmi:
    pha
    jsr Bump
    pla
    rti

Irq:
    rti

.include "calls.inc"

.segment "VECTORS"
    .word Nmi, Reset, Irq

.segment "CHARS"
    .res 16
