#!/usr/bin/env bash
# Installs the Debian packages that the build, the program and the tests need.
# Only missing packages are installed, after one "apt-get update".
set -euo pipefail

PACKAGES=(
    # build
    build-essential cmake pkg-config
    libcjson-dev libarchive-dev libcurl4-openssl-dev zlib1g-dev libssl-dev
    # unit tests
    libgtest-dev
    # process tests: local HTTPS services, envelope and archive readers
    python3 openssl ca-certificates python3-sentry-sdk libarchive-tools python3-h2
    # desktop layer and its tests
    xvfb zenity xdotool xclip x11-utils
    # progress window text read through the accessibility tree
    dbus-daemon at-spi2-core gir1.2-atspi-2.0 python3-gi
    # traceroute drivers and their namespace tests and benchmarks
    iputils-ping iproute2 nftables traceroute mtr-tiny procps util-linux
    # viewer page tests and screenshot: headless Chromium driven through WebDriver
    chromium chromium-driver python3-selenium
    # benchmarks
    time
    # fuzz harnesses: clang with libFuzzer and the sanitizer runtimes
    clang libclang-rt-dev
)

missing=()
for pkg in "${PACKAGES[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    if [[ "$status" != "install ok installed" ]]; then
        missing+=("$pkg")
    fi
done

if [[ ${#missing[@]} -eq 0 ]]; then
    exit 0
fi

if [[ $(id -u) -eq 0 ]]; then
    SUDO=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    SUDO=(sudo -n)
elif command -v sudo >/dev/null 2>&1 && [[ -t 0 ]]; then
    # sudo asks for the password on the terminal.
    SUDO=(sudo)
else
    echo "install-deps.sh: missing packages: ${missing[*]}" >&2
    echo "install-deps.sh: cannot install them: not root, and sudo is not available" \
        "(or needs a password and there is no terminal to ask for it)" >&2
    exit 1
fi

echo "install-deps.sh: installing ${missing[*]}" >&2
if ! "${SUDO[@]}" apt-get update -qq >&2; then
    echo "install-deps.sh: apt-get update failed" >&2
    exit 1
fi
if ! "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq "${missing[@]}" >&2; then
    echo "install-deps.sh: installing ${missing[*]} failed" >&2
    exit 1
fi
