; The read-only checker of a proof floppy (zemsetup --proof-floppy FILE).
;
; A 1.44 MB FAT12 floppy whose reserved sectors hold this program and the
; maps of ZEM.CFG. Booted on any PC or emulator with the ZEM disk as a hard
; disk, it asks the BIOS for each map's drive geometry (INT 13h AH=08h), reads
; every fragment with one INT 13h AH=02h at exactly the stored CX and DX, and
; compares every sector read with the signature zemsetup wrote into that
; sector of the image file through DOS. The verdict goes to the screen (INT
; 10h teletype) and to the first serial port, then the machine halts. The
; only INT 13h calls made to a hard disk are 08h (geometry), 02h (read) and
; 00h (reset, before a read is tried again): no disk is ever written.
;
; Floppy layout (sectors of 512 bytes, 18 a track, 2 heads):
;   0        boot sector: BPB and the loader of sectors 1-39
;   1-15     the rest of this program
;   16-39    the table, written by zemsetup (below)
;   40-      two FATs of 9 sectors, the root directory, free space
;
; The table:
;   0   "ZPT1"
;   4   u32 tag: the run of --proof-floppy that wrote the signatures
;   8   u16 image files (1 or 2)
;   10  6 bytes 0
;   16  per image file, 64 bytes: path (40 bytes, NUL-padded), u16 fragments,
;       u16 heads and u16 sectors per track of the map's geometry (0: not
;       known), u16 drive, u32 the file's sectors, 12 bytes 0
;   144 the fragments of file 1, then of file 2, 12 bytes each: u16 CX, u16 DX,
;       u16 sectors, u16 file (1 or 2), u32 the file's sector where it begins
;
; The signature of sector i of image file f: 32 records of 16 bytes, record r
; being 'Z' 'P' ('0' + f) r, u32 tag, u32 i, u32 (NOT i).
;
; A map whose fragments do not add up to its file's sectors fails, its gap
; (sectors of the file in no fragment) or overlap (sectors past the file's
; end) named, even when every sector read holds its signature.

bits 16
cpu 8086
        org 0x7C00

CODE_SECTORS  equ 15
TABLE_SECTORS equ 24
RESERVED      equ 1 + CODE_SECTORS + TABLE_SECTORS
TABLE         equ 0x7C00 + (1 + CODE_SECTORS) * 512
FILES         equ TABLE + 16
FRAGS         equ TABLE + 144
BUF_SEG       equ 0x1000               ; 64 KB at 1000:0000 for a fragment
WANT          equ 0x0600               ; the sector expected, 512 bytes
MAX_READ      equ 128                  ; sectors one INT 13h call moves (64 KB)

; ---------------------------------------------------------------------------
; Boot sector

        jmp short boot
        nop
        db "ZEMPROOF"                  ; OEM name
        dw 512                         ; bytes per sector
        db 1                           ; sectors per cluster
        dw RESERVED                    ; reserved sectors: this program and the table
        db 2                           ; FATs
        dw 224                         ; root directory entries
        dw 2880                        ; sectors
        db 0xF0                        ; media: 1.44 MB
        dw 9                           ; sectors per FAT
        dw 18                          ; sectors per track
        dw 2                           ; heads
        dd 0                           ; hidden sectors
        dd 0                           ; sectors (32-bit)
        db 0                           ; drive number
        db 0
        db 0x29                        ; extended boot signature
volume_id:
        dd 0                           ; the tag, set by zemsetup
        db "ZEM PROOF  "               ; volume label
        db "FAT12   "

boot:   cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, 0x7C00
        sti
        cld
        jmp 0:.here                    ; some BIOSes enter at 07C0:0000
.here:  mov [boot_drive], dl
        mov bx, 0x7E00
        mov word [lba], 1
.next:  mov ax, [lba]
        cmp ax, RESERVED
        jae .loaded
        xor dx, dx
        mov cx, 18
        div cx
        inc dx                         ; sector (1-18)
        mov [cnt], dx
        mov cl, dl
        xor dx, dx
        mov si, 2
        div si
        mov ch, al                     ; cylinder
        mov dh, dl                     ; head
        ; the rest of the track, at most what is left to load
        mov ax, 19
        sub ax, [cnt]
        mov si, RESERVED
        sub si, [lba]
        cmp ax, si
        jbe .count
        mov ax, si
.count: mov [cnt], ax
        mov dl, [boot_drive]
        mov di, 4                      ; tries
.try:   mov ax, [cnt]
        mov ah, 0x02
        push bx
        push cx
        push dx
        int 0x13
        pop dx
        pop cx
        pop bx
        jnc .read
        xor ax, ax                     ; reset the drive and try again
        int 0x13
        dec di
        jnz .try
        mov si, msg_load
.say:   lodsb
        or al, al
        jz .stop
        mov ah, 0x0E
        mov bx, 7
        int 0x10
        jmp .say
.stop:  sti
        hlt
        jmp .stop
.read:  mov ax, [cnt]
        add [lba], ax
        mov cl, 9
        shl ax, cl
        add bx, ax
        jmp .next
.loaded:
        jmp main

boot_drive: db 0
lba:        dw 0
cnt:        dw 0
msg_load:   db "Proof floppy: cannot read the floppy", 13, 10, 0

        times 510 - ($ - $$) db 0
        dw 0xAA55

; ---------------------------------------------------------------------------
; Output: every character to the screen and to COM1

com1:       dw 0                       ; its port base, 0 when there is none
quiet:      db 0                       ; 1: nothing is shown (a file's later misses)

serial_init:
        push es
        mov ax, 0x40
        mov es, ax
        mov dx, [es:0]                 ; BIOS data area: COM1's base port
        pop es
        mov [com1], dx
        or dx, dx
        jz .done
        add dx, 3
        mov al, 0x80                   ; DLAB: the divisor follows
        out dx, al
        sub dx, 3
        mov al, 12                     ; 115200 / 12 = 9600 baud
        out dx, al
        inc dx
        xor al, al
        out dx, al
        add dx, 2
        mov al, 0x03                   ; 8 data bits, no parity, 1 stop bit
        out dx, al
        dec dx
        mov al, 0x07                   ; FIFO on, cleared
        out dx, al
        add dx, 2
        mov al, 0x03                   ; DTR and RTS
        out dx, al
.done:  ret

putc:   cmp byte [quiet], 0
        jne .quiet
        push ax
        push bx
        push cx
        push dx
        mov ah, 0x0E
        mov bx, 7
        push ax
        push si                        ; some BIOSes lose BP (and more) when
        push di                        ; the teletype scrolls the screen
        push bp
        push ds
        push es
        int 0x10
        pop es
        pop ds
        pop bp
        pop di
        pop si
        pop ax
        mov dx, [com1]
        or dx, dx
        jz .done
        mov ah, al
        add dx, 5                      ; line status: wait until it takes a byte,
        mov cx, 0xFFFF                 ; not for ever (a port with nothing on it)
.wait:  in al, dx
        test al, 0x20
        jnz .send
        loop .wait
        jmp .done
.send:  sub dx, 5
        mov al, ah
        out dx, al
.done:  pop dx
        pop cx
        pop bx
        pop ax
.quiet: ret

; The NUL-terminated string at DS:SI.
puts:   push ax
        push si
.more:  lodsb
        or al, al
        jz .end
        call putc
        jmp .more
.end:   pop si
        pop ax
        ret

; The string that follows the call.
%macro say 1
        push si
        mov si, %%s
        call puts
        pop si
        jmp %%e
%%s:    db %1, 0
%%e:
%endmacro

newline:
        push ax
        mov al, 13
        call putc
        mov al, 10
        call putc
        pop ax
        ret

; DX:AX in decimal.
putdec32:
        push ax
        push bx
        push cx
        push dx
        push si
        mov si, 10
        xor cx, cx
.div:   mov bx, ax                     ; DX:AX / 10, in two steps
        mov ax, dx
        xor dx, dx
        div si
        xchg ax, bx                    ; BX = the high word of the quotient
        div si
        push dx                        ; the digit
        inc cx
        mov dx, bx
        mov bx, ax
        or bx, dx
        jnz .div
.out:   pop ax
        add al, '0'
        call putc
        loop .out
        pop si
        pop dx
        pop cx
        pop bx
        pop ax
        ret

; AX in decimal.
putdec: push dx
        xor dx, dx
        call putdec32
        pop dx
        ret

; AL as two hex digits; AX as four.
puthex8:
        push ax
        push cx
        mov ah, al
        mov cl, 4
        shr al, cl
        call .digit
        mov al, ah
        and al, 0x0F
        call .digit
        pop cx
        pop ax
        ret
.digit: add al, '0'
        cmp al, '9'
        jbe .put
        add al, 'A' - '9' - 1
.put:   jmp putc

puthex16:
        xchg al, ah
        call puthex8
        xchg al, ah
        jmp puthex8

; ---------------------------------------------------------------------------
; The check

tag_lo:     dw 0
tag_hi:     dw 0
files:      dw 0
file:       dw 0                       ; the image file being checked (1 or 2)
frec:       dw 0                       ; its record in the table
entry:      dw 0                       ; the current fragment's entry
frag:       dw 0                       ; its number within its file
all_frags:  dw 0
all_secs:   dd 0
bad:        dw 0                       ; fragments that missed
file_bad:   dw 0
gaps:       dw 0                       ; maps that do not add up to their file
gap_file:   dw 0                       ; the first of them
map_secs:   dd 0                       ; what the file's map covers
first_file: dw 0                       ; where the first miss was
first_frag: dw 0
e_cx:       dw 0
e_dx:       dw 0
e_n:        dw 0
e_first:    dd 0
want_idx:   dd 0                       ; the file's sector expected
status:     db 0

main:   call serial_init
        mov ah, 0x0F                   ; the video mode set again: a clear screen
        int 0x10
        xor ah, ah
        int 0x10
        cmp word [TABLE], 'ZP'
        jne .badtable
        cmp word [TABLE + 2], 'T1'
        jne .badtable
        mov ax, [TABLE + 4]
        mov [tag_lo], ax
        mov ax, [TABLE + 6]
        mov [tag_hi], ax
        mov ax, [TABLE + 8]
        mov [files], ax
        or ax, ax
        jz .badtable
        cmp ax, 2
        ja .badtable
        say "ZEM proof floppy (tag "
        call puttag
        say "h): reads the maps with INT 13h AH=02h only"
        call newline

        mov word [entry], FRAGS
        mov word [file], 1
        mov word [frec], FILES
.file:  mov ax, [file]
        cmp ax, [files]
        ja .verdict
        call check_file
        inc word [file]
        add word [frec], 64
        jmp .file

.verdict:
        cmp word [bad], 0
        jne .fail
        cmp word [gaps], 0
        jne .gapfail
        say "PASS: "
        mov ax, [files]
        call putdec
        say " image file"
        cmp word [files], 1
        je .one
        say "s"
.one:   say ", "
        mov ax, [all_frags]
        call putdec
        say " fragments, "
        mov ax, [all_secs]
        mov dx, [all_secs + 2]
        call putdec32
        say " sectors, each at its stored CX/DX"
        jmp .end
.fail:  say "FAIL: "
        mov ax, [bad]
        call putdec
        say " of "
        mov ax, [all_frags]
        call putdec
        say " fragments miss; the first: image file "
        mov ax, [first_file]
        call putdec
        say ", fragment "
        mov ax, [first_frag]
        call putdec
        jmp .end
.gapfail:
        say "FAIL: the map of image file "
        mov ax, [gap_file]
        call putdec
        say " does not cover the file exactly"
        jmp .end
.badtable:
        say "Proof floppy: its table of the maps is missing or damaged; write the floppy again with zemsetup --proof-floppy"
.end:   call newline
        say "Halted; no disk was written. Remove the floppy, then press Ctrl+Alt+Del."
        call newline
.halt:  sti
        hlt
        jmp .halt

puttag: mov ax, [tag_hi]
        call puthex16
        mov ax, [tag_lo]
        jmp puthex16

; Checks every fragment of image file [file], its record at [frec].
check_file:
        mov bx, [frec]
        say "Image file "
        mov ax, [file]
        call putdec
        mov al, ' '
        call putc
        mov si, bx
        mov byte [bx + 39], 0
        call puts
        say " on disk "
        mov al, [bx + 46]
        call puthex8
        say "h"
        call newline
        say "  "
        ; The BIOS's geometry of the drive.
        push es
        push bx
        xor di, di
        mov es, di
        mov dl, [bx + 46]
        mov ah, 0x08
        int 0x13
        pop bx
        pop es
        jnc .geo
        say "INT 13h AH=08h failed with status "
        mov al, ah
        call puthex8
        say "h"
        jmp .mapgeo
.geo:   say "BIOS geometry "
        mov al, ch                     ; cylinders: CH, bits 9-8 in CL 7-6
        mov ah, cl
        push cx
        mov cl, 6
        shr ah, cl
        pop cx
        inc ax
        call putdec
        mov al, '/'
        call putc
        mov al, dh
        xor ah, ah
        inc ax
        call putdec
        mov al, '/'
        call putc
        mov al, cl
        and ax, 0x3F
        call putdec
        say " (AH=08h)"
.mapgeo:
        cmp word [bx + 42], 0
        je .nomapgeo
        say "; the map was made for "
        mov ax, [bx + 42]
        call putdec
        say " heads, "
        mov ax, [bx + 44]
        call putdec
        say " sectors"
.nomapgeo:
        call newline

        mov word [frag], 0
        mov word [file_bad], 0
        mov word [map_secs], 0
        mov word [map_secs + 2], 0
.frag:  mov bx, [frec]
        mov ax, [frag]
        cmp ax, [bx + 40]
        jae .summary
        call check_fragment
        mov byte [quiet], 0
        inc word [frag]
        add word [entry], 12
        jmp .frag
.summary:
        mov bx, [frec]
        call check_total
        jc .off
        cmp word [file_bad], 0
        jne .missed
        say "  ok: "
        mov ax, [bx + 40]
        call putdec
        say " fragments, "
        mov ax, [map_secs]
        mov dx, [map_secs + 2]
        call putdec32
        say " sectors, each holds its signature"
        jmp newline
.missed:
        say "  FAIL: "
        mov ax, [file_bad]
        call putdec
        say " of "
        mov ax, [bx + 40]
        call putdec
        say " fragments miss"
        jmp newline
.off:   cmp word [file_bad], 0         ; the total's line said it
        jne .missed
        ret

; Reads fragment [frag] of the file, its entry at [entry], and compares it.
check_fragment:
        mov si, [entry]
        mov ax, [si]
        mov [e_cx], ax
        mov ax, [si + 2]
        mov [e_dx], ax
        mov ax, [si + 4]
        mov [e_n], ax
        mov ax, [si + 8]
        mov [e_first], ax
        mov [want_idx], ax
        mov ax, [si + 10]
        mov [e_first + 2], ax
        mov [want_idx + 2], ax
        inc word [all_frags]
        mov ax, [e_n]
        add [map_secs], ax
        adc word [map_secs + 2], 0
        or ax, ax
        jz .toolong
        cmp ax, MAX_READ
        ja .toolong

        mov di, 4                      ; tries
.try:   mov ax, [e_n]
        mov ah, 0x02
        mov cx, [e_cx]
        mov dx, [e_dx]
        push es
        push di
        mov bx, BUF_SEG
        mov es, bx
        xor bx, bx
        int 0x13
        pop di
        pop es
        jnc .read
        mov [status], ah
        mov dl, byte [e_dx]            ; reset the drive and try again
        xor ax, ax
        int 0x13
        dec di
        jnz .try
        call miss
        say "INT 13h AH=02h failed with status "
        mov al, [status]
        call puthex8
        say "h"
        jmp newline
.toolong:
        call miss
        say "more sectors than one INT 13h call reads"
        jmp newline

.read:  mov ax, [e_n]
        add [all_secs], ax
        adc word [all_secs + 2], 0
        xor bp, bp                     ; the sector within the fragment
.sector:
        cmp bp, [e_n]
        jae .ok
        call make_want
        push es
        mov ax, BUF_SEG
        mov es, ax
        mov di, bp
        mov cl, 9
        shl di, cl
        mov si, WANT
        mov cx, 256
        repe cmpsw
        pop es
        jne .differs
        add word [want_idx], 1
        adc word [want_idx + 2], 0
        inc bp
        jmp .sector
.ok:    ret
.differs:
        call miss
        say "instead of sector "
        mov ax, [want_idx]
        mov dx, [want_idx + 2]
        call putdec32
        say ": "
        call found
        jmp newline

; The map's total [map_secs] against the file's sectors (record at BX):
; "  FAIL: the map covers A of the file's B sectors: a gap, its sectors A-(B-1)
; are in no fragment" or "...: an overlap, sectors B-(A-1) past the file's
; end". Carry set when it differs.
check_total:
        mov ax, [map_secs]
        mov dx, [map_secs + 2]
        cmp dx, [bx + 50]
        jne .differs
        cmp ax, [bx + 48]
        jne .differs
        clc
        ret
.differs:
        cmp word [gaps], 0
        jne .counted
        mov ax, [file]
        mov [gap_file], ax
.counted:
        inc word [gaps]
        say "  FAIL: the map covers "
        mov ax, [map_secs]
        mov dx, [map_secs + 2]
        call putdec32
        say " of the file's "
        mov ax, [bx + 48]
        mov dx, [bx + 50]
        call putdec32
        say " sectors: "
        mov ax, [map_secs]
        mov dx, [map_secs + 2]
        cmp dx, [bx + 50]
        jb .gap
        ja .over
        cmp ax, [bx + 48]
        jb .gap
.over:  say "an overlap, sectors "
        mov ax, [bx + 48]
        mov dx, [bx + 50]
        call putdec32
        mov al, '-'
        call putc
        mov ax, [map_secs]
        mov dx, [map_secs + 2]
        sub ax, 1
        sbb dx, 0
        call putdec32
        say " past the file's end"
        jmp .said
.gap:   say "a gap, its sectors "
        call putdec32
        mov al, '-'
        call putc
        mov ax, [bx + 48]
        mov dx, [bx + 50]
        sub ax, 1
        sbb dx, 0
        call putdec32
        say " are in no fragment"
.said:  call newline
        stc
        ret

; The signature of sector [want_idx] of image file [file] at WANT.
make_want:
        push ax
        push cx
        push di
        mov di, WANT
        xor cx, cx                     ; record number
.rec:   mov al, 'Z'
        stosb
        mov al, 'P'
        stosb
        mov al, byte [file]
        add al, '0'
        stosb
        mov al, cl
        stosb
        mov ax, [tag_lo]
        stosw
        mov ax, [tag_hi]
        stosw
        mov ax, [want_idx]
        stosw
        mov ax, [want_idx + 2]
        stosw
        mov ax, [want_idx]
        not ax
        stosw
        mov ax, [want_idx + 2]
        not ax
        stosw
        inc cx
        cmp cx, 32
        jb .rec
        pop di
        pop cx
        pop ax
        ret

; What sector BP of the buffer holds instead of its signature.
found:  push es
        mov ax, BUF_SEG
        mov es, ax
        mov di, bp
        mov cl, 9
        shl di, cl
        cmp word [es:di], 'ZP'
        jne .none
        mov al, [es:di + 2]
        cmp al, '1'
        jb .none
        cmp al, '2'
        ja .none
        cmp byte [es:di + 3], 0
        jne .none
        mov ax, [es:di + 4]
        cmp ax, [tag_lo]
        jne .older
        mov ax, [es:di + 6]
        cmp ax, [tag_hi]
        jne .older
        mov ax, [es:di + 8]
        mov dx, [es:di + 10]
        mov bl, [es:di + 2]
        sub bl, '0'
        cmp bl, byte [file]
        jne .other
        cmp ax, [want_idx]
        jne .other
        cmp dx, [want_idx + 2]
        jne .other
        say "its own signature, but only in part"
        jmp .end
.other: say "sector "
        call putdec32
        say " of image file "
        mov al, bl
        xor ah, ah
        call putdec
        jmp .end
.older: say "a signature of another proof floppy (tag "
        mov ax, [es:di + 6]
        call puthex16
        mov ax, [es:di + 4]
        call puthex16
        say "h)"
        jmp .end
.none:  say "no signature (it begins"
        mov cx, 8
.byte:  mov al, ' '
        call putc
        mov al, [es:di]
        call puthex8
        inc di
        loop .byte
        say ")"
.end:   pop es
        ret

; Counts a fragment that missed and starts its report:
; "  FAIL fragment N: CX=....h DX=....h, the file's sectors A-B", then the
; indent of the line that says what happened. Only a file's first miss is
; shown: the summary counts the others.
miss:   inc word [bad]
        inc word [file_bad]
        cmp word [file_bad], 1
        je .shown
        mov byte [quiet], 1
.shown: cmp word [bad], 1
        jne .line
        mov ax, [file]
        mov [first_file], ax
        mov ax, [frag]
        mov [first_frag], ax
.line:  say "  FAIL fragment "
        mov ax, [frag]
        call putdec
        say ": CX="
        mov ax, [e_cx]
        call puthex16
        say "h DX="
        mov ax, [e_dx]
        call puthex16
        say "h, the file's sectors "
        mov ax, [e_first]
        mov dx, [e_first + 2]
        call putdec32
        mov al, '-'
        call putc
        mov ax, [e_first]
        mov dx, [e_first + 2]
        add ax, [e_n]
        adc dx, 0
        sub ax, 1
        sbb dx, 0
        call putdec32
        call newline
        say "    "
        ret

end_of_code:
%if end_of_code - $$ > (1 + CODE_SECTORS) * 512
%error "the checker does not fit its reserved sectors"
%endif
