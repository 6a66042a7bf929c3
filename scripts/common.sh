# Shell functions and settings shared by the scripts (sourced, not run).

# The configuration of the C++ test build (build/cpp): optimised with assert() on and
# a compile database for clang-tidy.  scripts/sanitize and scripts/tidy start from it.
CPP_TEST_CONFIG=(-DQUELT_BUILD_PYTHON=OFF -DQUELT_BUILD_TESTS=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
                 -DQUELT_ASSERTIONS=ON -DQUELT_WERROR=ON -DCMAKE_EXPORT_COMPILE_COMMANDS=ON)

# Installs those of the Debian packages "$@" that are missing; apt runs only then.
install_debian_packages() {
    local pkg missing=() sudo=()
    for pkg; do
        [[ "$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null)" == installed ]] || missing+=("$pkg")
    done
    ((${#missing[@]})) || return 0
    echo "installing Debian packages: ${missing[*]}" >&2
    ((EUID == 0)) || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq >&2 &&
        DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
}

# Configures the CMake build in directory $1 with the arguments after it, unless it was
# configured with exactly these; a changed configuration starts from a fresh cache, so
# that an option left out goes back to its default.  Ninja re-runs CMake by itself when
# a CMakeLists.txt changes.
cmake_configure() {
    local dir="$1" stamp="$1/.configure-args"
    shift
    [[ -f "$dir/build.ninja" && "$(cat "$stamp" 2>/dev/null)" == "$*" ]] && return 0
    rm -f "$stamp"
    cmake --fresh -S . -B "$dir" -G Ninja "$@" && printf '%s' "$*" >"$stamp"
}
