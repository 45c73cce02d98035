; A test cartridge that never reports: it says it is running ("B5 still testing") and then loops
; for ever, as a test that hangs does.
.include "nrom.inc"
.include "test_protocol.inc"

NROM_HEADER 0

.segment "CODE"
reset:
    RESET_CPU
    TEST_BEGIN
    TEST_TEXT runningText
Forever:
    jmp Forever

nmi:
    rti

.segment "RODATA"
runningText: .byte "B5 still testing", 0

.segment "VECTORS"
    .word nmi, reset, reset

.segment "CHARS"
    .res 16
