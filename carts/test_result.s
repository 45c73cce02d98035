; A cartridge that reports through the test-result protocol at $6000: the status byte ($80 while
; it runs), the signature DE B0 61 at $6001-$6003, and a zero-terminated text from $6004. After
; three vertical blanks it reads the joypad: with A released it passes (status 0, "Passed"), with A
; held it fails (status 1, "Failed: A was held").
.include "nrom.inc"
.include "test_protocol.inc"

NROM_HEADER 0

.segment "ZEROPAGE"
frames:     .res 1

.segment "CODE"
reset:
    RESET_CPU
    TEST_BEGIN
    sta frames
    lda #$80
    sta PPUCTRL             ; NMI on
    WAIT_FRAMES frames, 3

    ; The joypad's first bit after the strobe is A.
    lda #1
    sta JOYPAD1
    lda #0
    sta JOYPAD1
    lda JOYPAD1
    and #1
    bne Failed

Passed:
    TEST_TEXT passedText
    lda #0                  ; the status comes last, once the text is complete
    sta TestStatus
    jmp Finished

Failed:
    TEST_TEXT failedText
    lda #1
    sta TestStatus

Finished:
    jmp Finished

nmi:
    inc frames
    rti

.segment "RODATA"
passedText: .byte "Passed", 0
failedText: .byte "Failed: A was held", 0

.segment "VECTORS"
    .word nmi, reset, reset

.segment "CHARS"
    .res 16
