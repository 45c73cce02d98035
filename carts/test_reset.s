; A test cartridge that asks for the reset button: on its first start it reports "stage 1" as
; running, then status $81 and waits. Started again by the reset (the marker at Stage tells, since
; memory outlives a reset) it passes with "Passed after reset".
.include "nrom.inc"
.include "test_protocol.inc"

NROM_HEADER 0

Stage = $0300               ; $A5 once the first stage has asked for the reset

.segment "ZEROPAGE"
frames:     .res 1

.segment "CODE"
reset:
    RESET_CPU
    lda #0
    sta frames
    lda #$80
    sta PPUCTRL             ; NMI on
    lda Stage
    cmp #$A5
    beq Second

    TEST_BEGIN
    TEST_TEXT stage1Text
    WAIT_FRAMES frames, 3
    lda #$A5
    sta Stage
    lda #TEST_RESET
    sta TestStatus
Waiting:
    jmp Waiting

Second:
    TEST_TEXT passedText
    lda #0
    sta TestStatus
Finished:
    jmp Finished

nmi:
    inc frames
    rti

.segment "RODATA"
stage1Text: .byte "stage 1", 0
passedText: .byte "Passed after reset", 0

.segment "VECTORS"
    .word nmi, reset, reset

.segment "CHARS"
    .res 16
