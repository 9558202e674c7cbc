#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when any is missing.
# Usage: scripts/install-deps.sh [--demo | --device] [extra packages...]
#   --demo    only what scripts/demo.sh needs: the compiler, CMake, the library's and the tools'
#             libraries, and the private network namespace it runs in
#   --device  also the armhf cross build: Debian's cross toolchain, qemu-user and the armhf builds
#             of the libraries (multiarch; adds the armhf architecture to dpkg when missing)
set -euo pipefail

# The library and its tools; iproute2 and util-linux bring up a private network namespace.
demo_packages=(g++ cmake make pkg-config libboost-dev libboost-system-dev libfmt-dev
               nlohmann-json3-dev libcli11-dev libpcap-dev iproute2 util-linux)
# For the tests beyond that: dpkg-dev brings dpkg-shlibdeps, which the package build and its test
# use, and the package tests check the packages with lintian and the man pages with man-db;
# tcpdump and tshark take and decode the captures of the monitor's tests; libseccomp-dev builds
# the program that refuses namespaces for scripts/no-namespaces.sh; python3 runs
# tests/data/make-captures.py.
test_packages=(dpkg-dev file lintian man-db libgtest-dev libgmock-dev libbenchmark-dev tcpdump
               tshark libseccomp-dev python3)
packages=("${demo_packages[@]}" "${test_packages[@]}")
device=false
for argument in "$@"; do
  if [ "$argument" = "--device" ]; then
    device=true
  elif [ "$argument" = "--demo" ]; then
    packages=("${demo_packages[@]}")
  else
    packages+=("$argument")
  fi
done
# The benchmarks are not built for the device, so libbenchmark-dev:armhf is not needed;
# abigail-tools compares the device's library with its ABI baseline (abi/).
if $device; then
  packages+=(crossbuild-essential-armhf qemu-user libboost-dev:armhf libboost-system-dev:armhf
             libfmt-dev:armhf libgtest-dev:armhf libgmock-dev:armhf libpcap-dev:armhf
             abigail-tools xz-utils)
fi

missing=()
for package in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
if $device && ! dpkg --print-foreign-architectures | grep -qx armhf; then
  $sudo dpkg --add-architecture armhf
fi
$sudo apt-get update -qq
# tshark asks whether unprivileged users may capture; the tests capture as root or in a namespace.
if [[ " ${missing[*]} " == *" tshark "* ]]; then
  echo "wireshark-common wireshark-common/install-setuid boolean false" |
    $sudo debconf-set-selections
fi
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
