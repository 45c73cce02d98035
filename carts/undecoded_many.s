; A cartridge that meets thousands of distinct undecoded opcodes: 128 blocks of 32 bytes $02 (a
; byte no instruction has, a one-byte turn that switches step mode on), each followed by a jump
; back. Once per vertical blank the main loop runs the next block through a table, so a frame
; meets 32 undecoded opcodes and 128 frames meet 4096 distinct addresses. It counts the blocks run
; at blocks.
.include "nrom.inc"

NROM_HEADER 0

BLOCKS = 128
BLOCK_BYTES = 32

.segment "ZEROPAGE"
frames:     .res 1
seen:       .res 1
target:     .res 2
blocks:     .res 2

.segment "CODE"
reset:
    RESET_CPU
    lda #0
    sta frames
    sta seen
    sta blocks
    sta blocks+1
    lda #$80
    sta PPUCTRL             ; NMI on

MainLoop:
    lda frames
    cmp seen
    beq MainLoop
    sta seen
    and #BLOCKS - 1
    asl a
    tax
    lda blockTable,x
    sta target
    lda blockTable+1,x
    sta target+1
    jmp (target)
BlockDone:
    inc blocks
    bne MainLoop
    inc blocks+1
    jmp MainLoop

nmi:
    inc frames
    rti

.segment "RODATA"
blockTable:
.repeat BLOCKS, i
    .word .ident(.sprintf("Block%d", i))
.endrepeat

.repeat BLOCKS, i
.ident(.sprintf("Block%d", i)):
    .res BLOCK_BYTES, $02
    jmp BlockDone
.endrepeat

.segment "VECTORS"
    .word nmi, reset, reset

.segment "CHARS"
    .res 16
