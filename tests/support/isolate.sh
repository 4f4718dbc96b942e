#!/usr/bin/env bash
# Runs a command in a private mount namespace so that the product can keep
# its fixed absolute paths while a test never touches the machine's files.
#
#   isolate.sh [options] -- command [args...]
#
# By default /var, /etc and /usr/lib get a writable overlay whose changes
# vanish with the namespace, and /var/log/pellart starts as an empty folder.
#   --overlay DIR        another writable overlay over DIR
#   --tmpfs DIR          an empty tmpfs at DIR (created inside an overlay)
#   --mkdir DIR          create DIR (inside an overlay)
#   --rm PATH            remove PATH (inside an overlay)
#   --copy SRC DST       copy file SRC to DST, creating DST's folder
#   --bind SRC DST       bind-mount SRC over DST (DST is created if missing)
#   --no-pellart-dir     leave /var/log/pellart absent
# The command sees FP_ISOLATED=1.
set -euo pipefail

if [ "${FP_ISOLATE_INNER:-}" != "1" ]; then
  if [ "$(id -u)" -eq 0 ]; then
    exec env FP_ISOLATE_INNER=1 unshare --mount --propagation private -- "$0" "$@"
  else
    exec env FP_ISOLATE_INNER=1 unshare --map-root-user --mount --propagation private -- "$0" "$@"
  fi
fi
unset FP_ISOLATE_INNER

scratch=$(mktemp -d /tmp/fp-isolate.XXXXXX)
mount -t tmpfs fp-isolate "$scratch"
n=0
overlay() {
  local dir=$1
  n=$((n + 1))
  mkdir -p "$scratch/u$n" "$scratch/w$n"
  mount -t overlay "fp-overlay$n" -o "lowerdir=$dir,upperdir=$scratch/u$n,workdir=$scratch/w$n" "$dir"
}

overlays=(/var /etc /usr/lib)
pellart_dir=1
actions=()
while [ $# -gt 0 ]; do
  case "$1" in
    --overlay) overlays+=("$2"); shift 2 ;;
    --tmpfs|--mkdir|--rm) actions+=("$1" "$2"); shift 2 ;;
    --copy|--bind) actions+=("$1" "$2" "$3"); shift 3 ;;
    --no-pellart-dir) pellart_dir=0; shift ;;
    --) shift; break ;;
    *) echo "isolate.sh: unknown option $1" >&2; exit 2 ;;
  esac
done
[ $# -gt 0 ] || { echo "isolate.sh: no command" >&2; exit 2; }

for d in "${overlays[@]}"; do
  mkdir -p "$d"
  overlay "$d"
done
rm -rf /var/log/pellart
if [ "$pellart_dir" = 1 ]; then mkdir -p /var/log/pellart; fi

i=0
while [ $i -lt ${#actions[@]} ]; do
  a=${actions[$i]}
  case "$a" in
    --tmpfs) mkdir -p "${actions[$((i+1))]}"; mount -t tmpfs fp-tmpfs "${actions[$((i+1))]}"; i=$((i+2)) ;;
    --mkdir) mkdir -p "${actions[$((i+1))]}"; i=$((i+2)) ;;
    --rm) rm -rf "${actions[$((i+1))]}"; i=$((i+2)) ;;
    --copy) mkdir -p "$(dirname "${actions[$((i+2))]}")"; cp "${actions[$((i+1))]}" "${actions[$((i+2))]}"; i=$((i+3)) ;;
    --bind)
      src=${actions[$((i+1))]}; dst=${actions[$((i+2))]}
      mkdir -p "$(dirname "$dst")"
      if [ -d "$src" ]; then mkdir -p "$dst"; else [ -e "$dst" ] || : > "$dst"; fi
      mount --bind "$src" "$dst"; i=$((i+3)) ;;
  esac
done

export FP_ISOLATED=1
rc=0
"$@" || rc=$?
cd /
umount -l "$scratch" 2>/dev/null || true
rmdir "$scratch" 2>/dev/null || true
exit $rc
