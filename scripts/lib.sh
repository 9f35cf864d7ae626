# Shared by the scripts: folders and the configure step.
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
CACHE_DIR=${CORVATH_CACHE:-$HOME/.cache/corvath}
BUILD_DIR=${CORVATH_BUILD:-$ROOT/build}
DAWN_VERSION=0.1.7
DAWN_SHA256=8badfecdad4e726ac12be4f29771f4cbd7ce7683b4418316a547c5bda94fb798
DAWN_DIR="$CACHE_DIR/bun-webgpu-linux-x64-$DAWN_VERSION"
mkdir -p "$CACHE_DIR"

say() { printf '[setup] %s\n' "$*" >&2; }
die() { printf '[setup] error: %s\n' "$*" >&2; exit 1; }

# configure_build [cmake options...]: configures $BUILD_DIR once; the options apply to that first time.
configure_build() {
  local launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  if [ ! -f "$BUILD_DIR/build.ninja" ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${CORVATH_BUILD_TYPE:-RelWithDebInfo} \
      -DDAWN_LIBRARY="$DAWN_DIR/libwebgpu_wrapper.so" "${launcher[@]}" "$@" >/dev/null || die "cmake configure failed"
  fi
}
