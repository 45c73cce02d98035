; A cartridge that keeps the processor busy and nothing else: a loop of the instructions a game
; runs most (loads, stores to RAM, additions, logic, compares, branches, a subroutine call), never
; ending, with the NMI left disabled and the screen left off. It uses decoded opcodes only.
.include "nrom.inc"

NROM_HEADER 0

.segment "ZEROPAGE"
pointer:    .res 2
sum:        .res 1
rounds:     .res 2

.segment "BSS"
table:      .res 256

.segment "CODE"
reset:
    RESET_CPU
    lda #0
    sta PPUCTRL         ; no NMI, ever
    sta PPUMASK
    sta sum
    sta rounds
    sta rounds+1

    ; table[i] = i
    ldx #0
fill:
    txa
    sta table,x
    inx
    bne fill

round:
    lda #<table
    sta pointer
    lda #>table
    sta pointer+1
    ldy #0
step:
    lda (pointer),y
    clc
    adc sum
    sta sum
    jsr mix
    iny
    cpy #64
    bne step

    inc rounds
    bne round
    inc rounds+1
    jmp round

; Stirs the running sum into the table: a little logic, a shift, an indexed load and store.
mix:
    lda sum
    eor #$5A
    asl a
    and #$7F
    ora #$01
    tax
    lda table,x
    sec
    sbc #3
    sta table,x
    cmp sum
    bcs done
    lsr sum
done:
    rts

nmi:
    rti

.segment "VECTORS"
    .word nmi, reset, nmi

; No tiles: the character bank stays blank.
.segment "CHARS"
