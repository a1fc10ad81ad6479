#!/usr/bin/env bash
# Installs the Debian packages that are needed, after one "apt-get update";
# only missing packages are installed.
#   install-deps.sh --run    building and running the program (scripts/run.sh)
#   install-deps.sh --test   that, and the tests, fuzz harnesses and benchmarks (scripts/test.sh)
set -euo pipefail

RUN_PACKAGES=(
    # build
    build-essential cmake pkg-config
    libcjson-dev libarchive-dev libcurl4-openssl-dev zlib1g-dev libssl-dev
    # run: the certificate store, the ping-command traceroute (where ICMP
    # sockets are not allowed), the consent and result dialogs, the clipboard
    ca-certificates iputils-ping zenity xclip
)
TEST_PACKAGES=(
    # unit tests
    libgtest-dev
    # process tests: local HTTPS services, envelope and archive readers
    python3 openssl python3-sentry-sdk libarchive-tools python3-h2
    # desktop tests
    xvfb xdotool x11-utils
    # progress window text read through the accessibility tree
    dbus-daemon at-spi2-core gir1.2-atspi-2.0 python3-gi
    # namespace tests of the traceroute drivers, and their benchmarks
    iproute2 nftables traceroute mtr-tiny procps util-linux
    # viewer page tests and screenshot: headless Chromium driven through WebDriver
    chromium chromium-driver python3-selenium
    # benchmarks (sos clean: the peer of the scrubber's, bench/scrub_bench.sh; curl loads the
    # line beside the measurement under load)
    time sosreport curl
    # Debian packages of both programs: building them, checking them with
    # lintian, finding their man pages (tests/package/test_packages.py)
    debhelper dpkg-dev fakeroot lintian man-db
    # fuzz harnesses: clang with libFuzzer and the sanitizer runtimes
    clang libclang-rt-dev
    # the format and lint checks of CI (scripts/check-format.sh, scripts/check-tidy.sh)
    clang-format clang-tidy
)

case "${1:-}" in
    --run) PACKAGES=("${RUN_PACKAGES[@]}") ;;
    --test) PACKAGES=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}") ;;
    *)
        echo "usage: $0 --run | --test" >&2
        exit 2
        ;;
esac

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
