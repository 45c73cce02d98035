; The demo cartridge: a title screen, a background that pans between two name tables, sprites
; that move on their own and a player that the joypad moves.
;
; It is also a small example of how to write for this machine, which differs from the console in
; ways a program has to know:
; - The picture is drawn whole, once, when vertical blank begins (line 224), from the name tables,
;   the sprite table, the palettes and the scroll as they stand at that moment. There is no
;   drawing line by line, so a split screen cannot be made; but every write, whenever it happens,
;   is seen by the next picture. All motion therefore steps once per NMI.
; - Tiles come from the pattern tables as CHR ROM held them at start-up (tiles.inc).
; - There is no mirroring: $2000, $2400, $2800 and $2C00 are four separate name tables.
; - A background pixel shows colour 4 * attribute palette + pattern value, so pattern value 0 is
;   not transparent: under palette 1 it shows colour 4, not colour 0. The display starts with the
;   standard VGA colours; the user's palette key switches to the NES colours of $3F00-$3F0F.
; - A sprite colour is shown as the background colour that holds the same NES colour (its low
;   four bits), so every sprite colour is also given a place in the background palette.
; - A sprite behind the background shows only where the background has colour 0.
; - The sprite-0 flag ($2002 bit 6) rises when the scanline reaches sprite 0's Y + 1 while sprites
;   are shown ($2001 bit 4); nothing else is compared. It falls when vertical blank ends.
; - Each key press toggles a joypad button: an arrow key pressed once is an arrow held down until
;   it is pressed again. The demo acts on every change of A, B and Select, and keeps moving and
;   pausing while an arrow or Start is held.
; - Only the documented opcodes are decoded, and not EOR or SBC with (indirect,X) or (indirect),Y.

.include "nrom.inc"

    NROM_HEADER 0

; ---- Register values ------------------------------------------------------------------------------
CTRL_NMI            = $80       ; NMI at the start of vertical blank
CTRL_SPRITES_HIGH   = $08       ; sprite tiles from pattern table 1
MASK_SHOW           = $1E       ; background and sprites shown; bit 4 also arms the sprite-0 flag
STATUS_SPRITE0      = $40

; The joypad byte as ReadJoypad leaves it: the first button reported (A) ends in bit 7.
BUTTON_A        = $80
BUTTON_B        = $40
BUTTON_SELECT   = $20
BUTTON_START    = $10
BUTTON_UP       = $08
BUTTON_DOWN     = $04
BUTTON_LEFT     = $02
BUTTON_RIGHT    = $01

; ---- Tiles (see tiles.inc) ------------------------------------------------------------------------
TILE_BLANK      = $00
TILE_STAR_SMALL = $01
TILE_STAR_BIG   = $02
TILE_SWATCH     = $04           ; four tiles, pattern values 0..3
TILE_TITLE      = $60           ; six letters of 16 tiles: letter * 16 + band * 4 + column
TILE_PLAYER     = $80           ; sprite tiles: top left, top right, bottom left, bottom right
TILE_ARROW      = $84
TILE_SPINNER    = $85
TILE_COMET      = $86

SPRITE_FLIP_H   = $40
SPRITE_FLIP_V   = $80
SPRITE_BEHIND   = $20

; ---- The sprite table copy that the DMA sends ---------------------------------------------------
OamBuffer       = $0200
SPRITE_HIDDEN_Y = $F0           ; any Y of 240 or more is not drawn

; Sprite numbers in the table (4 bytes each: Y, tile, attributes, X).
SPRITE_MARKER   = 0             ; sprite 0: its line raises the flag
SPRITE_HIT      = 1             ; follows the line at which the flag was seen
SPRITE_PLAYER   = 2             ; four sprites
SPRITE_COMET    = 6
SPRITE_SPINNERS = 7             ; SPINNER_COUNT sprites
SPINNER_COUNT   = 4
SPRITE_PAUSED   = 11            ; six sprites spelling the word
SPRITES_USED    = 17

; ---- Motion -----------------------------------------------------------------------------------
HOLD_FRAMES     = 240           ; vertical blanks a page stays before the pan to the other one
PAN_STEP        = 16            ; pixels per step of the pan; divides 256
MARKER_TOP      = 24            ; sprite 0 bobs between these lines; its flag line stays well
MARKER_BOTTOM   = 200           ; above line 224, so the count below is never cut by the NMI
PLAYER_MIN_X    = 8
PLAYER_MAX_X    = 232
PLAYER_MIN_Y    = 24
PLAYER_MAX_Y    = 200
SPIN_MIN_X      = 8
SPIN_MAX_X      = 240
SPIN_MIN_Y      = 24
SPIN_MAX_Y      = 208
COMET_Y         = 52            ; through the title letters, behind them
COMET_LAST_X    = 240
PAUSED_Y        = 184           ; the word sits in the empty sky above the help

; One pass of the counting loop in MainLoop takes 10 + 4 * LINE_DELAY cycles, 114 here: about a
; scanline (113.85 cycles).
LINE_DELAY      = 26

; The live digits of the sprite-0 line on the second page.
HIT_DIGITS      = $2400 + 13 * 32 + 25
; The title's attribute bytes: block rows 2-4 of name table 0.
TITLE_ATTRIBUTES = $23C8

.segment "ZEROPAGE"
ScriptPointer:  .res 2          ; the screen script being copied into the name tables
StarSeed:       .res 2
Spinner:        .res 1          ; the spinner BuildSprites is on
Frame:          .res 1          ; vertical blanks seen, for the animation
Buttons:        .res 1
OldButtons:     .res 1
Paused:         .res 1
PanX:           .res 2          ; 0..511 across name tables 0 and 1; the high byte picks the table
PanHold:        .res 1          ; vertical blanks left before the next pan starts
HitLine:        .res 1          ; written by MainLoop: the line at which the sprite-0 flag rose
MarkerY:        .res 1
MarkerStep:     .res 1          ; +1 or -1
PlayerX:        .res 1
PlayerY:        .res 1
PlayerFlip:     .res 1          ; 0 facing right, SPRITE_FLIP_H facing left
PlayerPalette:  .res 1
TitlePalette:   .res 1
TitleDirty:     .res 1          ; the title's attribute bytes must be written
CometX:         .res 1
SpinX:          .res SPINNER_COUNT
SpinY:          .res SPINNER_COUNT
SpinDX:         .res SPINNER_COUNT
SpinDY:         .res SPINNER_COUNT
Digits:         .res 3

.segment "CODE"

; ---- Start-up ---------------------------------------------------------------------------------
Reset:
    sei
    cld
    ldx #$FF
    txs
    lda #0
    sta PPUCTRL                 ; no NMI while the screens are built
    sta PPUMASK

    ; The zero page and the sprite page start cleared.
    tax
@clear:
    sta $00,x
    sta OamBuffer,x
    inx
    bne @clear
    lda #SPRITE_HIDDEN_Y
@hide:
    sta OamBuffer,x
    inx
    inx
    inx
    inx
    bne @hide

    jsr LoadPalettes
    jsr BuildScreens
    jsr StartMotion
    jsr BuildSprites

    ; Show the first sprite table, set the scroll, then let the NMI run everything.
    lda #>OamBuffer
    sta OAMDMA
    lda #0
    sta PPUSCROLL
    sta PPUSCROLL
    lda #MASK_SHOW
    sta PPUMASK
    lda #CTRL_NMI | CTRL_SPRITES_HIGH
    sta PPUCTRL

; ---- The main loop: the sprite-0 flag ---------------------------------------------------------
; Between NMIs the program measures the line at which the sprite-0 flag rises: it waits for the
; flag to fall (at the end of vertical blank, when line 0 begins) and then counts scanline-long
; passes until it is up again. The NMI shows the count as digits and puts the left-pointing
; arrow on that line, so the arrow keeps level with sprite 0 as long as the flag is right.
MainLoop:
    bit PPUSTATUS
    bvs MainLoop
    ldx #0
@line:
    ldy #LINE_DELAY
@delay:
    dey
    bne @delay
    inx
    bit PPUSTATUS
    bvc @line
    stx HitLine
    jmp MainLoop

; ---- The NMI: one step of everything per vertical blank ----------------------------------------
; The picture of this vertical blank has already been drawn when the NMI begins, so what the NMI
; writes is seen in the next one. The whole handler fits in vertical blank (lines 224-261).
Nmi:
    pha
    txa
    pha
    tya
    pha

    jsr WriteNameTables
    ; The scroll: two $2005 writes, always in pairs (a $2002 read does not reset the pairing),
    ; and the name table the pan has reached in PPUCTRL's low bit.
    lda PanX
    sta PPUSCROLL
    lda #0
    sta PPUSCROLL
    lda PanX+1
    ora #CTRL_NMI | CTRL_SPRITES_HIGH
    sta PPUCTRL

    jsr ReadJoypad
    jsr HandleButtons
    lda Paused
    bne @still
    inc Frame
    jsr MoveBackground
    jsr MoveMarker
    jsr MovePlayer
    jsr MoveSpinners
    jsr MoveComet
@still:
    jsr BuildSprites
    ; The sprite table only has to be complete when the next picture is drawn, so the copy comes
    ; last: 256 bytes from page 2 in one go.
    lda #>OamBuffer
    sta OAMDMA

    pla
    tay
    pla
    tax
    pla
    rti

; ---- Name-table updates --------------------------------------------------------------------------
; The sprite-0 line as three digits on the second page, and the title's palette after B.
WriteNameTables:
    lda HitLine
    ldx #0
@hundreds:
    cmp #100
    bcc @tens_start
    sbc #100                    ; carry is set here: no borrow
    inx
    bne @hundreds
@tens_start:
    stx Digits
    ldx #0
@tens:
    cmp #10
    bcc @ones
    sbc #10
    inx
    bne @tens
@ones:
    stx Digits+1
    sta Digits+2

    lda #>HIT_DIGITS
    sta PPUADDR
    lda #<HIT_DIGITS
    sta PPUADDR
    ldx #0
@digit:
    lda Digits,x
    ora #'0'
    sta PPUDATA
    inx
    cpx #3
    bne @digit

    lda TitleDirty
    beq @done
    lda #0
    sta TitleDirty
    ; Block rows 2 and 3 take the title palette in both halves of their attribute bytes, block
    ; row 4 in its upper half; the lower half (block row 5) stays palette 0.
    lda #>TITLE_ATTRIBUTES
    sta PPUADDR
    lda #<TITLE_ATTRIBUTES
    sta PPUADDR
    ldx TitlePalette
    lda FourBlocks,x
    ldy #8
@full:
    sta PPUDATA
    dey
    bne @full
    lda TwoBlocks,x
    ldy #8
@upper:
    sta PPUDATA
    dey
    bne @upper
@done:
    rts

FourBlocks: .byte $00, $55, $AA, $FF
TwoBlocks:  .byte $00, $05, $0A, $0F

; ---- The joypad -------------------------------------------------------------------------------------
; Strobe 1 then 0 restarts the report; eight reads of $4016 give A, B, Select, Start, Up, Down,
; Left, Right in bit 0.
ReadJoypad:
    lda Buttons
    sta OldButtons
    lda #1
    sta JOYPAD1
    lda #0
    sta JOYPAD1
    ldx #8
@bit:
    lda JOYPAD1
    lsr a
    rol Buttons
    dex
    bne @bit
    rts

; Every key press toggles a button, so each change of A, B or Select is one press: A changes the
; player's colours, B the title's palette, Select starts the pan at once. Start held pauses.
HandleButtons:
    lda Buttons
    eor OldButtons
    tax
    and #BUTTON_A
    beq @not_a
    lda PlayerPalette
    clc
    adc #1
    and #3
    sta PlayerPalette
@not_a:
    txa
    and #BUTTON_B
    beq @not_b
    lda TitlePalette
    clc
    adc #1
    and #3
    sta TitlePalette
    lda #1
    sta TitleDirty
@not_b:
    txa
    and #BUTTON_SELECT
    beq @not_select
    lda #0
    sta PanHold
@not_select:
    lda Buttons
    and #BUTTON_START
    sta Paused
    rts

; ---- Motion ------------------------------------------------------------------------------------------
; The background holds a page for HOLD_FRAMES vertical blanks, then pans to the other name table,
; wrapping from the second back to the first. It steps a whole 16-pixel block every second
; vertical blank: the picture is drawn from whole attribute blocks and tiles placed at the fine
; scroll, and a fine scroll leaves strips at the picture's edges that the next picture does not
; cover, so the pan never uses one.
MoveBackground:
    lda PanHold
    beq @pan
    dec PanHold
    rts
@pan:
    lda Frame
    and #1
    bne @done
    lda PanX
    clc
    adc #PAN_STEP
    sta PanX
    lda PanX+1
    adc #0
    and #1
    sta PanX+1
    lda PanX
    bne @done
    lda #HOLD_FRAMES
    sta PanHold
@done:
    rts

MoveMarker:
    lda MarkerY
    clc
    adc MarkerStep
    sta MarkerY
    cmp #MARKER_TOP
    beq @turn
    cmp #MARKER_BOTTOM
    bne @done
@turn:
    lda #0
    sec
    sbc MarkerStep
    sta MarkerStep
@done:
    rts

; An arrow held moves the player one pixel per vertical blank; left and right also turn it.
MovePlayer:
    lda Buttons
    and #BUTTON_UP
    beq @not_up
    lda PlayerY
    cmp #PLAYER_MIN_Y + 1
    bcc @not_up
    dec PlayerY
@not_up:
    lda Buttons
    and #BUTTON_DOWN
    beq @not_down
    lda PlayerY
    cmp #PLAYER_MAX_Y
    bcs @not_down
    inc PlayerY
@not_down:
    lda Buttons
    and #BUTTON_LEFT
    beq @not_left
    lda #SPRITE_FLIP_H
    sta PlayerFlip
    lda PlayerX
    cmp #PLAYER_MIN_X + 1
    bcc @not_left
    dec PlayerX
@not_left:
    lda Buttons
    and #BUTTON_RIGHT
    beq @not_right
    lda #0
    sta PlayerFlip
    lda PlayerX
    cmp #PLAYER_MAX_X
    bcs @not_right
    inc PlayerX
@not_right:
    rts

; The spinners bounce off the edges of their box, one pixel per vertical blank on each axis.
MoveSpinners:
    ldx #SPINNER_COUNT - 1
@spinner:
    lda SpinX,x
    clc
    adc SpinDX,x
    sta SpinX,x
    cmp #SPIN_MIN_X
    beq @turn_x
    cmp #SPIN_MAX_X
    bne @y
@turn_x:
    lda #0
    sec
    sbc SpinDX,x
    sta SpinDX,x
@y:
    lda SpinY,x
    clc
    adc SpinDY,x
    sta SpinY,x
    cmp #SPIN_MIN_Y
    beq @turn_y
    cmp #SPIN_MAX_Y
    bne @next
@turn_y:
    lda #0
    sec
    sbc SpinDY,x
    sta SpinDY,x
@next:
    dex
    bpl @spinner
    rts

MoveComet:
    ldx CometX
    inx
    cpx #COMET_LAST_X + 1
    bcc @keep
    ldx #0
@keep:
    stx CometX
    rts

; ---- The sprite table --------------------------------------------------------------------------
; Rebuilt from the motion state every vertical blank.
BuildSprites:
    ; Sprite 0, the marker at the left edge, and the arrow opposite it on the measured line.
    lda MarkerY
    sta OamBuffer + SPRITE_MARKER * 4
    lda #TILE_ARROW
    sta OamBuffer + SPRITE_MARKER * 4 + 1
    lda #0
    sta OamBuffer + SPRITE_MARKER * 4 + 2
    sta OamBuffer + SPRITE_MARKER * 4 + 3
    ldx HitLine
    dex                         ; the flag rises one line below sprite 0's Y
    stx OamBuffer + SPRITE_HIT * 4
    lda #TILE_ARROW
    sta OamBuffer + SPRITE_HIT * 4 + 1
    lda #SPRITE_FLIP_H
    sta OamBuffer + SPRITE_HIT * 4 + 2
    lda #248
    sta OamBuffer + SPRITE_HIT * 4 + 3

    ; The player: four sprites, 16x16 pixels. Facing left, each tile is flipped and the two
    ; columns change places, so the facing also picks the order of the tiles.
    ldy #0
    lda PlayerFlip
    beq @facing_right
    ldy #4
@facing_right:
    ldx #0
@player:
    lda PlayerY
    clc
    adc PlayerRowOffset,y
    sta OamBuffer + SPRITE_PLAYER * 4,x
    lda PlayerTileOrder,y
    sta OamBuffer + SPRITE_PLAYER * 4 + 1,x
    lda PlayerPalette
    ora PlayerFlip
    sta OamBuffer + SPRITE_PLAYER * 4 + 2,x
    lda PlayerX
    clc
    adc PlayerColumnOffset,y
    sta OamBuffer + SPRITE_PLAYER * 4 + 3,x
    iny
    inx
    inx
    inx
    inx
    cpx #4 * 4
    bne @player

    ; The comet flies through the title behind the letters: it shows only where the background
    ; has colour 0, in the gaps between the letters' strokes.
    lda #COMET_Y
    sta OamBuffer + SPRITE_COMET * 4
    lda #TILE_COMET
    sta OamBuffer + SPRITE_COMET * 4 + 1
    lda #SPRITE_BEHIND | 3
    sta OamBuffer + SPRITE_COMET * 4 + 2
    lda CometX
    sta OamBuffer + SPRITE_COMET * 4 + 3

    ; The spinners: each shows its tile unflipped, flipped horizontally, both ways, vertically,
    ; four vertical blanks each, a quarter turn apart, each in its own palette.
    ldx #0
    ldy #0
@spinner:
    lda SpinY,y
    sta OamBuffer + SPRITE_SPINNERS * 4,x
    lda #TILE_SPINNER
    sta OamBuffer + SPRITE_SPINNERS * 4 + 1,x
    sty Spinner
    lda Frame
    lsr a
    lsr a
    clc
    adc Spinner
    and #3
    tay
    lda SpinFlips,y
    ora Spinner
    sta OamBuffer + SPRITE_SPINNERS * 4 + 2,x
    ldy Spinner
    lda SpinX,y
    sta OamBuffer + SPRITE_SPINNERS * 4 + 3,x
    inx
    inx
    inx
    inx
    iny
    cpy #SPINNER_COUNT
    bne @spinner

    ; "PAUSED" in sprites while Start is held; otherwise those six sprites are hidden.
    ldx #0
@paused:
    lda #SPRITE_HIDDEN_Y
    ldy Paused
    beq @hidden
    lda #PAUSED_Y
@hidden:
    sta OamBuffer + SPRITE_PAUSED * 4,x
    txa
    lsr a
    lsr a
    tay
    lda PausedText,y
    sta OamBuffer + SPRITE_PAUSED * 4 + 1,x
    lda #0
    sta OamBuffer + SPRITE_PAUSED * 4 + 2,x
    tya
    asl a
    asl a
    asl a
    adc #104                    ; carry is clear: a is at most 40
    sta OamBuffer + SPRITE_PAUSED * 4 + 3,x
    inx
    inx
    inx
    inx
    cpx #6 * 4
    bne @paused
    rts

; The player's four sprites facing right, then facing left.
PlayerRowOffset:    .byte 0, 0, 8, 8, 0, 0, 8, 8
PlayerColumnOffset: .byte 0, 8, 0, 8, 0, 8, 0, 8
PlayerTileOrder:    .byte TILE_PLAYER, TILE_PLAYER + 1, TILE_PLAYER + 2, TILE_PLAYER + 3
                    .byte TILE_PLAYER + 1, TILE_PLAYER, TILE_PLAYER + 3, TILE_PLAYER + 2
SpinFlips:          .byte 0, SPRITE_FLIP_H, SPRITE_FLIP_H | SPRITE_FLIP_V, SPRITE_FLIP_V
PausedText:         .byte "PAUSED"

; ---- Start-up helpers ------------------------------------------------------------------------------
StartMotion:
    lda #MARKER_TOP
    sta MarkerY
    lda #1
    sta MarkerStep
    lda #HOLD_FRAMES
    sta PanHold
    lda #120
    sta PlayerX
    lda #168
    sta PlayerY
    ldx #SPINNER_COUNT - 1
@spinner:
    lda SpinnerStartX,x
    sta SpinX,x
    lda SpinnerStartY,x
    sta SpinY,x
    lda SpinnerStartDX,x
    sta SpinDX,x
    lda SpinnerStartDY,x
    sta SpinDY,x
    dex
    bpl @spinner
    rts

SpinnerStartX:  .byte 40, 200, 120, 72
SpinnerStartY:  .byte 40, 64, 120, 184
SpinnerStartDX: .byte 1, <-1, 1, <-1
SpinnerStartDY: .byte 1, 1, <-1, <-1

; Both palettes: 32 bytes from $3F00. Every background entry has its own low four bits (the
; renderer uses only those), except that light grey and white share 0, so each sprite colour
; names the background entry whose display colour it takes. The entries are chosen so that
; display colour i in the VGA colours and the NES colour of entry i look alike.
LoadPalettes:
    lda #$3F
    sta PPUADDR
    lda #$00
    sta PPUADDR
    ldx #0
@entry:
    lda Palettes,x
    sta PPUDATA
    inx
    cpx #32
    bne @entry
    rts

Palettes:
    ;     black blue  green cyan
    .byte $0F,  $02,  $19,  $1C
    ;     red   magenta brown light grey
    .byte $16,  $14,  $17,  $10
    ;     dark grey light blue light green light cyan
    .byte $2D,  $21,  $2A,  $3B
    ;     light red light magenta yellow white
    .byte $25,  $23,  $28,  $30
    ; Sprite palettes: entry 0 of each is black, which is what a sprite behind the background
    ; paints where its own pixels are clear (over colour 0, so it shows nothing).
    .byte $0F,  $16,  $28,  $30     ; red, yellow, white
    .byte $0F,  $19,  $2A,  $30     ; green, light green, white
    .byte $0F,  $14,  $23,  $30     ; magenta, light magenta, white
    .byte $0F,  $02,  $3B,  $30     ; blue, light cyan, white

; Both pages: stars everywhere, then the screen script over them.
BuildScreens:
    lda #$5A
    sta StarSeed
    lda #$C3
    sta StarSeed+1
    lda #$20
    jsr FillStars
    lda #$24
    jsr FillStars
    lda #<ScreenScript
    sta ScriptPointer
    lda #>ScreenScript
    sta ScriptPointer+1
@record:
    ; A record is a PPU address (high byte first, as $2006 takes it), a length and the bytes.
    jsr ScriptByte
    beq @done
    sta PPUADDR
    jsr ScriptByte
    sta PPUADDR
    jsr ScriptByte
    tax
@byte:
    jsr ScriptByte
    sta PPUDATA
    dex
    bne @byte
    beq @record
@done:
    rts

; The next byte of the screen script in a, with the flags set from it.
ScriptByte:
    ldy #0
    lda (ScriptPointer),y
    inc ScriptPointer
    bne @same_page
    inc ScriptPointer+1
@same_page:
    ora #0
    rts

; The 960 tiles of the name table at a * 256: a few stars scattered by a 16-bit shift register.
FillStars:
    sta PPUADDR
    lda #0
    sta PPUADDR
    ldy #4
@quarter:
    ldx #240
@tile:
    asl StarSeed
    rol StarSeed+1
    bcc @no_feedback
    lda StarSeed
    eor #$39
    sta StarSeed
@no_feedback:
    lda StarSeed
    cmp #5
    bcc @big
    cmp #16
    bcc @small
    lda #TILE_BLANK
    beq @put
@big:
    lda #TILE_STAR_BIG
    bne @put
@small:
    lda #TILE_STAR_SMALL
@put:
    sta PPUDATA
    dex
    bne @tile
    dey
    bne @quarter
    rts

.include "screens.inc"

.segment "VECTORS"
    .word Nmi, Reset, Reset

.include "tiles.inc"
