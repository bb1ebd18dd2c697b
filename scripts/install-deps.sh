#!/bin/bash
# Installs every Debian package that the build and the tests need. Idempotent: it asks apt only
# for what is missing.

# Run by root, nothing of the caller's shell steers it: before any command, no CDPATH and the
# system's folders in PATH; then the script starts again in a shell that takes no function from its
# environment (in POSIX mode, exec is found before a function of that name), and goes on in
# scripts/root-start.sh (root goes on with the sbin folders, which dpkg needs). Root is told by the
# owner of / (EUID may come from the environment).
CDPATH='' hv_caller_path=${PATH-} PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
if [[ -O / && $- != *p* ]]; then
  POSIXLY_CORRECT=1
  exec /usr/bin/env -u POSIXLY_CORRECT PATH="$hv_caller_path" /bin/bash -p -- "$0" "$@"
fi
# shellcheck source=scripts/root-start.sh
source "$(dirname -- "$(realpath -- "${BASH_SOURCE[0]}")")/root-start.sh"
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build ccache pkg-config clang libclang-rt-14-dev lld
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  libssl-dev libevent-dev nlohmann-json3-dev libcurl4-openssl-dev libmnl-dev
  libsecret-1-dev libicu-dev libqrencode-dev qt6-base-dev libexpat1-dev libsystemd-dev
  qt6-translations-l10n
  # test peers
  openssl curl python3 python3-pacparser socat tinyproxy microsocks dante-server proxychains4
  oathtool faketime
  iproute2 tcpdump dnsutils coreutils wrk iperf3 jq chromium nginx-light dnsmasq-base iputils-ping
  libsecret-tools gnome-keyring dbus zbar-tools pkexec
  # the stand-in Secret Service of the slow-keyring tests
  python3-dbus python3-gi
  # application user interface: screen codes, the X server the screenshots run under, fonts
  libzbar-dev xvfb xdotool imagemagick xclip trayer x11-utils procps fonts-wqy-microhei
  desktop-file-utils xdg-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  # A Debian installed with a root password has no sudo.
  if ! command -v sudo >/dev/null 2>&1; then
    echo "install-deps: missing ${missing[*]}; install them as root, with root's own environment:" >&2
    echo "  su - -c $(printf %q "$(printf %q "$(realpath -- "$0")")")" >&2
    exit 1
  fi
  SUDO="sudo"
fi
echo "install-deps: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
