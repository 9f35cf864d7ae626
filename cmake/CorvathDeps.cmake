# Third-party libraries from Debian, each as one imported target named dep::<name>.
find_package(PkgConfig REQUIRED)

macro(corvath_pkg name module)
  pkg_check_modules(_pc_${name} IMPORTED_TARGET GLOBAL ${module})
  if(_pc_${name}_FOUND)
    add_library(dep::${name} ALIAS PkgConfig::_pc_${name})
  endif()
endmacro()

corvath_pkg(sdl2 sdl2)
corvath_pkg(cryptopp libcrypto++)
corvath_pkg(sqlite3 sqlite3)
corvath_pkg(zstd libzstd)
corvath_pkg(xxhash libxxhash)
corvath_pkg(pugixml pugixml)
corvath_pkg(fmt fmt)
corvath_pkg(freetype freetype2)
corvath_pkg(zlib zlib)
corvath_pkg(png libpng)
corvath_pkg(openssl openssl)
corvath_pkg(mpfr mpfr)
corvath_pkg(gmp gmp)

find_package(toml11 QUIET)
if(TARGET toml11::toml11)
  add_library(dep::toml11 ALIAS toml11::toml11)
endif()
find_package(Boost QUIET COMPONENTS context)
if(TARGET Boost::context)
  add_library(dep::boost_context ALIAS Boost::context)
endif()
find_package(absl QUIET)
find_package(GTest QUIET)
find_package(benchmark QUIET)

# Dear ImGui ships as sources in Debian's libimgui-dev; we build them ourselves.
find_path(IMGUI_INCLUDE_DIR imgui.h PATH_SUFFIXES imgui)
corvath_pkg(imgui imgui)  # the prebuilt library and the stb it needs
