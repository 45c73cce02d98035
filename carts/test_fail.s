; A test cartridge that fails with result 5 and a text of several lines, as the common test suites
; report a failed case, after two frames of running.
.include "nrom.inc"
.include "test_protocol.inc"

NROM_HEADER 0

.segment "ZEROPAGE"
frames:     .res 1

.segment "CODE"
reset:
    RESET_CPU
    lda #0
    sta frames
    TEST_BEGIN
    lda #$80
    sta PPUCTRL             ; NMI on
    WAIT_FRAMES frames, 2
    TEST_TEXT failedText
    lda #5
    sta TestStatus
Finished:
    jmp Finished

nmi:
    inc frames
    rti

.segment "RODATA"
failedText: .byte "Branch timing", 10, 10, "Failed #5", 10, 0

.segment "VECTORS"
    .word nmi, reset, reset

.segment "CHARS"
    .res 16
