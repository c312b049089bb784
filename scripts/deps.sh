# Sourced by scripts/run and scripts/test: installs the Debian packages that
# are missing, through apt-get as root or through sudo.

BUILD_PACKAGES=(g++ cmake ninja-build pkg-config libboost-dev libcurl4-openssl-dev
  nlohmann-json3-dev libre2-dev libssl-dev curl ca-certificates)
TEST_PACKAGES=(libgtest-dev python3 python3-pytest prometheus-pushgateway
  prometheus-alertmanager prometheus)

ensure_packages() {
  local missing=() pkg
  for pkg in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$pkg")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing missing packages: ${missing[*]}"
  local sudo=()
  if [ "$(id -u)" -ne 0 ]; then
    sudo=(sudo)
  fi
  "${sudo[@]}" apt-get update -q
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
}
