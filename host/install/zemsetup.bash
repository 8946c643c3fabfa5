# bash completion for zemsetup: its options, the values of those that take
# a word from a short list, disk images for the disk options, and the
# emulator targets after --disk FILE, (installed as
# share/bash-completion/completions/zemsetup, where bash-completion finds it).

_zemsetup() {
    local cur prev words cword
    _init_completion -s || return

    local images='@(img|IMG|ima|IMA|vhd|VHD|dsk|DSK|raw|RAW|flp|FLP|vfd|VFD)'
    # --new-disk FILE SIZE: the second word is a size.
    if ((cword >= 2)) && [[ ${words[cword - 2]} == --new-disk ]]; then
        COMPREPLY=($(compgen -W '32M 128M 512M 2G 8G' -- "$cur"))
        return
    fi
    case $prev in
        --disk)
            if [[ $cur == *,* ]]; then
                # FILE,TARGET: the emulators whose BIOS geometry the program computes.
                local file=${cur%,*}
                COMPREPLY=($(compgen -P "$file," -W 'qemu dosbox bochs' -- "${cur##*,}"))
            else
                _filedir "$images"
            fi
            return
            ;;
        --floppy)
            _filedir "$images"
            return
            ;;
        --new-disk)
            _filedir '@(img|IMG|vhd|VHD)'
            return
            ;;
        --picture)
            _filedir '@(svg|SVG)'
            return
            ;;
        --proof-floppy)
            _filedir '@(img|IMG|ima|IMA)'
            return
            ;;
        --prove)
            COMPREPLY=($(compgen -W 'qemu bochs dosbox' -- "$cur"))
            return
            ;;
        --prove-keep)
            _filedir '@(img|IMG)'
            return
            ;;
        --keys-file | --screen | --screen-attr)
            _filedir
            return
            ;;
        --video)
            COMPREPLY=($(compgen -W 'color mono' -- "$cur"))
            return
            ;;
        --resident)
            COMPREPLY=($(compgen -W 'zem print' -- "$cur"))
            return
            ;;
        --dos)
            COMPREPLY=($(compgen -W '2.11 3.30 3.31 4.00 5.00 6.22' -- "$cur"))
            return
            ;;
        --ramdisk)
            COMPREPLY=($(compgen -W '512K 1M 4M' -- "$cur"))
            return
            ;;
        --memory | --keys | --cwd | --prove-with | --prove-timeout)
            return
            ;;
    esac
    # Every other word is an option: the program takes no bare arguments.
    COMPREPLY=($(compgen -W '--disk --floppy --ramdisk --cwd --new-disk --memory --dos --video --resident
        --keys --keys-file --skip-notice --screen --screen-attr --inspect --verify --json --picture --proof-floppy --prove --prove-with --prove-keep
        --prove-timeout --help --version' -- "$cur"))
} &&
    complete -F _zemsetup zemsetup
