; mapwrite: writes through a list of fragments with the BIOS, the way the
; resident ZEM writes its image files, so that --prove can read back where the
; sectors landed.
;
; For every fragment it fills a buffer with one pattern sector per sector of
; the fragment and issues a single INT 13h AH=03h with AL = the fragment's
; sector count, CX and DX exactly as stored, ES:BX = the buffer. Before that it
; asks the BIOS for the geometry of drive 80h (INT 13h AH=08h), and of 81h
; when there is one.
;
; Assembled twice:
;   -DBOOT  a boot floppy: the boot sector loads the rest of the program and
;           the list from the floppy; the report goes to port E9h (QEMU's
;           debug console, Bochs's port E9h hack); the run ends with
;           "Shutdown" written to port 8900h (Bochs's shutdown port) and a
;           write to port F4h (QEMU's isa-debug-exit), then HLT.
;   -DCOM   a DOS .COM program: the list is the file FRAGS.BIN in the current
;           directory, the report the file RESULT.TXT beside it.
;
; The list: "ZFL2", u16 count, u16 0, u32 tag (the run's own, random), then
; `count` entries of 12 bytes: u16 CX, u16 DX, u16 sectors, u16 file (1 or
; 2), u32 index within the file of the fragment's first sector.
; The pattern of sector `i` of file `f`: 32 records of 16 bytes:
;   'Z' 'E' 'M' ('0' + f), u32 i, u32 tag, u16 record number, 0Dh 0Ah.
; With the tag in every sector, a write that changed nothing (a sector that
; already held an earlier run's pattern) is told from one that landed.
; The report, lines of text:
;   GEOMETRY <max cylinder + 1> <max head + 1> <sectors> <drives>
;   GEOMETRY ERROR <AH>                 when AH=08h fails
;   GEOMETRY 81H ...                    the same for drive 81h, when AH=08h
;                                       for 80h counts two hard disks or more
;   ERROR <fragment> <AH>               for every write that fails (AH 256: a
;                                       fragment of 0 or more than 128 sectors,
;                                       the 64 KB one call moves)
;   DONE <fragments> <sectors> <errors>
;   LIST ERROR                          when the list cannot be read

bits 16
cpu 8086

%ifdef BOOT
        org 0x7C00
LIST_SEG  equ 0x0000
LIST_OFF  equ 0x7C00 + 8 * 512     ; floppy sectors 8 to 47
BUF_SEG   equ 0x1000               ; 64 KB at 1000:0000
LOAD_END  equ 48                   ; floppy sectors 1 to 47 are loaded

boot:   cli
        xor ax, ax
        mov ds, ax
        mov es, ax
        mov ss, ax
        mov sp, 0x7C00
        sti
        cld
        mov [boot_drive], dl
        mov bx, 0x7E00
        mov word [lba], 1
.next:  mov ax, [lba]                ; 1.44 MB floppy: 18 sectors, 2 heads
        xor dx, dx
        mov cx, 18
        div cx
        inc dx
        mov cl, dl                   ; sector
        xor dx, dx
        mov si, 2
        div si
        mov ch, al                   ; cylinder
        mov dh, dl                   ; head
        mov dl, [boot_drive]
        mov di, 4                    ; tries
.try:   mov ax, 0x0201
        push bx
        push cx
        push dx
        int 0x13
        pop dx
        pop cx
        pop bx
        jnc .read
        xor ax, ax                   ; reset and try again
        int 0x13
        dec di
        jnz .try
        mov si, msg_load
        call puts
        jmp finish
.read:  add bx, 512
        inc word [lba]
        cmp word [lba], LOAD_END
        jb .next
        jmp main

boot_drive: db 0
lba:        dw 0
msg_load:   db "LOAD ERROR", 13, 10, 0

; The report goes to port E9h, a character at a time.
putc:   out 0xE9, al
        ret

        times 510 - ($ - $$) db 0
        dw 0xAA55

%else
        org 0x100
LIST_OFF  equ 0

start:  cld
        mov ax, cs
        add ax, 0x1000
        mov [list_seg], ax
        add ax, 0x1000
        mov [buf_seg], ax
        add ax, 0x1000
        mov [out_seg], ax
        mov ax, 0x3D00               ; open FRAGS.BIN for reading
        mov dx, name_list
        int 0x21
        jc .bad
        mov bx, ax
        push ds
        mov ds, [list_seg]
        xor dx, dx
        mov cx, 0xFE00
        mov ah, 0x3F
        int 0x21
        pop ds
        pushf
        mov ah, 0x3E
        int 0x21
        popf
        jc .bad
        jmp main
.bad:   mov si, msg_list
        call puts
        jmp finish

name_list:  db "FRAGS.BIN", 0
name_out:   db "RESULT.TXT", 0
list_seg:   dw 0
buf_seg:    dw 0
out_seg:    dw 0
out_len:    dw 0

; The report is gathered in its own segment and written out at the end.
putc:   push es
        push di
        mov es, [out_seg]
        mov di, [out_len]
        cmp di, 0xFFF0
        jae .full
        stosb
        mov [out_len], di
.full:  pop di
        pop es
        ret
%endif

msg_list:   db "LIST ERROR", 13, 10, 0
msg_shut:   db "Shutdown", 0
msg_geo:    db "GEOMETRY ", 0
msg_geo81:  db "GEOMETRY 81H ", 0
msg_err:    db "ERROR ", 0
msg_done:   db "DONE ", 0
msg_crlf:   db 13, 10, 0

frag:       dw 0                     ; fragments done
count:      dw 0                     ; fragments in the list
sectors:    dw 0                     ; sectors written
errors:     dw 0
entry:      dw 0                     ; offset of the current entry
e_cx:       dw 0
e_dx:       dw 0
e_n:        dw 0
e_file:     dw 0
idx_lo:     dw 0
idx_hi:     dw 0
tag_lo:     dw 0
tag_hi:     dw 0
g_cx:       dw 0
g_dx:       dw 0

; Writes the NUL-terminated string at DS:SI.
puts:   push ax
.more:  lodsb
        or al, al
        jz .end
        call putc
        jmp .more
.end:   pop ax
        ret

; Writes AX in decimal, then a space (or, with `putdec_nl`, the line's end).
putdec: push si
        mov si, msg_space
        jmp putdec_go
putdec_nl:
        push si
        mov si, msg_crlf
putdec_go:
        push ax
        push bx
        push cx
        push dx
        mov bx, 10
        xor cx, cx
.div:   xor dx, dx
        div bx
        push dx
        inc cx
        or ax, ax
        jnz .div
.out:   pop ax
        add al, '0'
        call putc
        loop .out
        call puts
        pop dx
        pop cx
        pop bx
        pop ax
        pop si
        ret
msg_space:  db " ", 0

%ifdef BOOT
%define LISTSEG_VALUE LIST_SEG
%define BUFSEG_VALUE BUF_SEG
%else
%define LISTSEG_VALUE [list_seg]
%define BUFSEG_VALUE [buf_seg]
%endif

; Asks the BIOS for the geometry of drive DL (INT 13h AH=08h) and reports
; it after the label at SI: "<label><cylinders> <heads> <sectors> <drives>",
; or "<label>ERROR <AH>". Carry set when the call failed.
geometry:
        push es
        xor di, di
        mov es, di
        mov ah, 0x08
        int 0x13
        pop es
        jnc .geo
        call puts
        mov si, msg_err
        call puts
        mov al, ah
        xor ah, ah
        call putdec_nl
        stc
        ret
.geo:   mov [g_cx], cx
        mov [g_dx], dx
        call puts
        mov ax, [g_cx]               ; cylinder: CH, and bits 9-8 in CL 7-6
        mov al, ah
        mov ah, byte [g_cx]
        mov cl, 6
        shr ah, cl
        inc ax
        call putdec
        mov al, byte [g_dx + 1]      ; DH: the last head
        xor ah, ah
        inc ax
        call putdec
        mov al, byte [g_cx]
        and ax, 0x3F
        call putdec
        mov al, byte [g_dx]          ; DL: the number of hard disks
        xor ah, ah
        call putdec_nl
        clc
        ret

main:
        ; The geometry the BIOS reports for drive 80h, and for 81h when
        ; there is a second hard disk.
        mov dl, 0x80
        mov si, msg_geo
        call geometry
        jc .list
        cmp byte [g_dx], 2
        jb .list
        mov dl, 0x81
        mov si, msg_geo81
        call geometry

.list:  mov ax, LISTSEG_VALUE
        mov es, ax
        cmp word [es:LIST_OFF], 'ZF'
        jne .badlist
        cmp word [es:LIST_OFF + 2], 'L2'
        jne .badlist
        mov ax, [es:LIST_OFF + 4]
        mov [count], ax
        mov ax, [es:LIST_OFF + 8]
        mov [tag_lo], ax
        mov ax, [es:LIST_OFF + 10]
        mov [tag_hi], ax
        mov word [entry], LIST_OFF + 12

.frag:  mov ax, [frag]
        cmp ax, [count]
        jae .done
        mov ax, LISTSEG_VALUE
        mov es, ax
        mov si, [entry]
        mov ax, [es:si]
        mov [e_cx], ax
        mov ax, [es:si + 2]
        mov [e_dx], ax
        mov ax, [es:si + 4]
        mov [e_n], ax
        mov ax, [es:si + 6]
        mov [e_file], ax
        mov ax, [es:si + 8]
        mov [idx_lo], ax
        mov ax, [es:si + 10]
        mov [idx_hi], ax
        add word [entry], 12

        mov ax, [e_n]
        or ax, ax
        jz .badlen
        cmp ax, 128                  ; 64 KB: the whole buffer
        ja .badlen

        ; One pattern sector per sector of the fragment.
        mov ax, BUFSEG_VALUE
        mov es, ax
        xor di, di
        mov cx, [e_n]
.sector:
        push cx
        xor bx, bx                   ; record number
.record:
        mov ax, 'ZE'
        stosw
        mov al, 'M'
        stosb
        mov al, byte [e_file]
        add al, '0'
        stosb
        mov ax, [idx_lo]
        stosw
        mov ax, [idx_hi]
        stosw
        mov ax, [tag_lo]
        stosw
        mov ax, [tag_hi]
        stosw
        mov ax, bx
        stosw
        mov ax, 0x0A0D
        stosw
        inc bx
        cmp bx, 32
        jb .record
        add word [idx_lo], 1
        adc word [idx_hi], 0
        pop cx
        loop .sector

        ; The write, at exactly the stored CX and DX.
        mov ax, [e_n]
        mov ah, 0x03
        mov cx, [e_cx]
        mov dx, [e_dx]
        xor bx, bx
        int 0x13
        jnc .written
        mov al, ah
        xor ah, ah
        jmp .error
.badlen:
        mov ax, 256
.error: mov si, msg_err
        call puts
        push ax
        mov ax, [frag]
        call putdec
        pop ax
        call putdec_nl
        inc word [errors]
        jmp .nextfrag
.written:
        mov ax, [e_n]
        add [sectors], ax
.nextfrag:
        inc word [frag]
        jmp .frag

.badlist:
        mov si, msg_list
        call puts
        jmp finish
.done:  mov si, msg_done
        call puts
        mov ax, [frag]
        call putdec
        mov ax, [sectors]
        call putdec
        mov ax, [errors]
        call putdec_nl

finish:
%ifdef BOOT
        mov si, msg_shut             ; Bochs ends at "Shutdown" on port 8900h
        mov dx, 0x8900
.shut:  lodsb
        or al, al
        jz .exit
        out dx, al
        jmp .shut
.exit:  xor al, al                   ; isa-debug-exit: QEMU ends with status 1
        out 0xF4, al
.halt:  cli
        hlt
        jmp .halt
%else
        mov ah, 0x3C                 ; create RESULT.TXT
        xor cx, cx
        mov dx, name_out
        int 0x21
        jc .exit
        mov bx, ax
        mov cx, [out_len]
        push ds
        mov ds, [out_seg]
        xor dx, dx
        mov ah, 0x40
        int 0x21
        pop ds
        mov ah, 0x3E
        int 0x21
.exit:  mov ax, 0x4C00
        int 0x21
%endif
