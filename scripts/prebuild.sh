# prebuild STAGE...: builds the trees of the named stages of scripts/test.d
# (ZELFX_BUILD_ONLY=1: configure and build, no tests) in the background at
# the lowest priority, one after the other; prebuilt waits for them. Their
# output goes to build/prebuild-STAGE.log. Sourced by the sanitizer stage,
# whose tests under ASan leave the cores idle enough for the other trees; the
# native suites (the full soak among them) are left to themselves, since a
# build beside them, even at the lowest priority, slows their replies.
prebuild() {
    (
        for stage in "$@"; do
            ZELFX_BUILD_ONLY=1 nice -n 19 sh "scripts/test.d/$stage.sh" \
                >"build/prebuild-$stage.log" 2>&1 || true
        done
    ) &
    PREBUILD_PID=$!
}

prebuilt() {
    [ -n "${PREBUILD_PID:-}" ] && wait "$PREBUILD_PID" || true
    PREBUILD_PID=
}
