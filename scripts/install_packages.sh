# Sourced by the set-up scripts: install_packages PACKAGE... installs through
# apt those of the Debian packages that are missing. Safe to run again:
# apt-get update runs only when something is missing.
#
# Another installation may hold the package manager's locks meanwhile (the
# main job's set-up beside the tests', an unattended upgrade): both steps
# wait for it, up to QK_APT_LOCK_WAIT seconds (5 minutes), instead of
# failing at once. apt-get install waits by itself (DPkg::Lock::Timeout);
# apt-get update does not for the lists' lock, so it is tried again while
# that lock is what stops it.
install_packages() {
  local missing=() p
  for p in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$p")
    fi
  done
  if [ ${#missing[@]} -gt 0 ]; then
    local sudo=() wait=${QK_APT_LOCK_WAIT:-300}
    if [ "$(id -u)" -ne 0 ]; then sudo=(sudo); fi
    export DEBIAN_FRONTEND=noninteractive
    local deadline=$((SECONDS + wait)) out said=""
    while ! out=$("${sudo[@]}" apt-get -o DPkg::Lock::Timeout="$wait" update -qq 2>&1); do
      if ! grep -q "Could not get lock" <<<"$out" || [ "$SECONDS" -ge "$deadline" ]; then
        printf '%s\n' "$out" >&2
        return 1
      fi
      if [ -z "$said" ]; then
        echo "waiting for another package installation to finish (up to ${wait} s)" >&2
        said=1
      fi
      sleep 2
    done
    if [ -n "$out" ]; then printf '%s\n' "$out"; fi
    "${sudo[@]}" apt-get -o DPkg::Lock::Timeout="$wait" install -y -qq --no-install-recommends "${missing[@]}"
  fi
}
