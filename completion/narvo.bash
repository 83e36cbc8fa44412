# bash completion for narvo(1).
#
# The first word is a command; then come the options the command takes
# (c: -p N, -e, -f, -v; d: -f, -v), each a word of its own and before the
# paths, the presets 0-9 after -p; then the paths. The input is completed
# among the files the command reads (*.csv for c, raw-enc and test, *.narvo
# for d and info, *.colt for raw-dec, folders always), and among all files
# when none of them matches; the output among all files.

# COMPREPLY: the files of the current folder prefix that match the pattern
# $1 (a glob, case-insensitive letters written as [cC]), and folders; all
# files when no file matches.
_narvo_files() {
    local cur=$1 pattern=$2 IFS=$'\n'
    local -a files=() folders f
    compopt -o filenames 2>/dev/null
    for f in $(compgen -f -X "!$pattern" -- "$cur"); do
        [[ -d $f ]] || files+=("$f")
    done
    if ((${#files[@]})); then
        folders=($(compgen -d -- "$cur"))
        COMPREPLY=("${files[@]}" "${folders[@]}")
    else
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}

_narvo() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    COMPREPLY=()
    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W 'c d test info raw-enc raw-dec selftest --help' -- "$cur"))
        return 0
    fi
    local cmd=${COMP_WORDS[1]} options=
    case $cmd in
        c) options='-p -e -f -v' ;;
        d) options='-f -v' ;;
    esac

    # The words between the command and the current one: options while
    # they last (-p with its preset), then paths.
    local i=2 paths=0 word
    while ((i < COMP_CWORD)); do
        word=${COMP_WORDS[i]}
        if ((paths == 0)) && [[ -n $options && $word == -?* ]]; then
            if [[ $word == -p ]]; then
                if ((i + 1 == COMP_CWORD)); then
                    COMPREPLY=($(compgen -W '0 1 2 3 4 5 6 7 8 9' -- "$cur"))
                    return 0
                fi
                ((i++))
            fi
        else
            ((paths++))
        fi
        ((i++))
    done

    if ((paths == 0)) && [[ -n $options && $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return 0
    fi

    local csv='*.[cC][sS][vV]' container='*.[nN][aA][rR][vV][oO]' colt='*.[cC][oO][lL][tT]'
    case $cmd:$paths in
        c:0 | raw-enc:0 | test:*) _narvo_files "$cur" "$csv" ;;
        d:0 | info:0) _narvo_files "$cur" "$container" ;;
        raw-dec:0) _narvo_files "$cur" "$colt" ;;
        c:1 | d:1 | raw-enc:1 | raw-dec:1) _narvo_files "$cur" '*' ;;
        c:* | d:* | raw-enc:* | raw-dec:* | info:* | selftest:* | --help:*) ;;
        *) _narvo_files "$cur" '*' ;;
    esac
    return 0
}

complete -F _narvo narvo
