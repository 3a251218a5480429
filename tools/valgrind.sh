#!/usr/bin/env bash
# A slice of the suite under valgrind's memcheck, on CPython 3.12 with the
# modules built -O1 -g: buffer requests and releases (and the differential
# check, whose grants 3.12 reads whole through __buffer__), the controller's
# lifecycle and mappings, handles SDL freed, the quit callbacks' array, touch
# without video, the hotplug churn (quick form), the re-entrancy sweep and the
# virtual-device kit. --long
# runs those test files whole, and the binding tests with them. Other
# arguments go to pytest.
# The last line says "valgrind: N tests, E errors"; any error fails the run.
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

ensure_debs "${DEBS_BUILD[@]}" "${DEBS_VALGRIND[@]}"

long=0
args=()
for arg in "$@"; do
    if [ "$arg" = --long ]; then long=1; else args+=("$arg"); fi
done

SLICE=(
    tests/test_plexaview.py::test_owned_struct_from_a_numpy_array_with_shape_and_strides
    tests/test_plexaview.py::test_struct_given_by_address_is_filled_in_place_and_reset_on_release
    tests/test_plexaview.py::test_export_lock_lasts_until_the_wrapper_lets_go
    tests/test_plexaview.py::test_second_get_buffer_is_refused_and_keeps_the_first
    tests/test_plexaview.py::test_failed_request_leaves_the_wrapper_as_it_was
    tests/test_plexaview.py::test_exporter_may_repoint_the_wrapper_while_it_runs
    tests/test_plexaview.py::test_field_by_field_export_serves_memoryview_numpy_and_bytes
    tests/test_plexaview.py::test_request_and_release_see_the_consumers_struct
    tests/test_plexaview.py::test_release_during_unwinding_leaves_the_exception_in_flight
    tests/test_plexaview.py::test_delegated_request_is_released_by_the_other_exporter
    tests/test_plexaview.py::test_view_memoryview_cannot_read_whole_is_refused_to_every_request
    tests/test_plexaview.py::test_view_narrower_format_is_read_and_written_whole
    tests/test_plexaview.py::test_format_wider_than_itemsize_never_reaches_memoryview
    tests/test_plexaview.py::test_release_reaches_the_grant_whatever_the_exporters_class_becomes
    tests/test_plexaview.py::test_requests_of_two_threads_never_share_a_wrapper
    tests/test_buffer_peers.py
    tests/test_controller.py::test_init_and_quit
    tests/test_controller.py::test_one_object_per_open_device
    tests/test_controller.py::test_closed_object_stays_listed_and_first
    tests/test_controller.py::test_finding_the_live_object_leaves_no_open
    tests/test_controller.py::test_module_quit_closes_each_open_once
    tests/test_controller.py::test_base_quit_runs_the_quit_callback
    tests/test_controller.py::test_unplugged_device
    tests/test_controller.py::test_subsystem_check_comes_first
    tests/test_controller.py::test_get_mapping
    tests/test_controller.py::test_mapping_fields_as_sdl_stores_them
    tests/test_controller.py::test_set_mapping_grows_its_buffer
    tests/test_controller.py::test_set_mapping_refuses_bad_items
    tests/test_controller.py::test_set_mapping_refuses_what_sdl_would_read_otherwise
    tests/test_controller.py::test_set_mapping_keeps_hints_out_of_the_name
    tests/test_controller.py::test_set_mapping_keeps_commas_out_of_the_name
    tests/test_controller.py::test_get_mapping_round_trip
    tests/test_controller.py::test_freed_handle_is_never_closed
    tests/test_controller.py::test_freed_handle_reads_as_closed_and_reopens
    tests/test_controller.py::test_handle_freed_by_a_stop_and_start_nobody_saw
    tests/test_controller.py::test_dropping_one_object_leaves_the_others_listed
    tests/test_binding.py::test_callbacks_registered_past_the_first_room_all_run
    tests/test_touch.py::test_no_devices_without_video
    tests/test_touch.py::test_get_device_without_video_reports_sdl_error
    tests/test_touch.py::test_finger_queries_need_video
    tests/test_touch.py::test_get_finger_parses_before_the_video_check
    tests/test_touch.py::test_finger_queries_after_video_quit
    tests/test_churn.py
    tests/test_sdl_reentry.py
    tests/test_testing.py
)
LONG_SLICE=(
    tests/test_plexaview.py tests/test_buffer_peers.py tests/test_controller.py tests/test_touch.py tests/test_churn.py
    tests/test_testing.py tests/test_binding.py tests/test_sdl_reentry.py
)
if [ $long -eq 1 ]; then
    SLICE=("${LONG_SLICE[@]}")
    ensure_debs "${DEBS_SUITE[@]}"  # the touch tests with a screen
fi

# Not pyenv's 3.11, which valgrind finds hundreds of errors in; Debian's has no memory errors.
vg_python=$(find_python 3.12 2>/dev/null || find_python 3.13 2>/dev/null || echo /usr/bin/python3.11)
# But Debian's 3.11, the one interpreter of a fresh Debian 12, leaves blocks of its own behind at
# exit (constants of compiled code, the types of standard modules), definitely lost, from stripped
# frames that no suppression can name narrowly: there a definite leak counts only when our modules'
# code is on its stack (a frame in one of their files or sources).
leak_kinds=definite
[ "$vg_python" != /usr/bin/python3.11 ] || leak_kinds=none
make_venv valgrind "$vg_python"
# The Debug build type adds only -g, so -O1 stands (Release would append -O3); unstripped, so
# that reports name our functions and lines.
CFLAGS="-O1 -g" CXXFLAGS="-O1 -g" pip_quiet "$VENVS/valgrind/bin/python" install --no-build-isolation \
    --no-deps --force-reinstall "$ROOT" -C build-dir="$BUILDS/valgrind" -C cmake.build-type=Debug \
    -C install.strip=false

logs="$BUILDS/valgrind-logs"
rm -rf "$logs" && mkdir -p "$logs"
status=0
# Only the test process runs under valgrind: the interpreters and Xvfb that
# tests start run natively (no --trace-children). No test of the slice uses
# hypothesis, whose plugin alone would take a minute to import under valgrind.
(
    cd "$ROOT"
    PYTHONMALLOC=malloc valgrind --error-exitcode=99 --leak-check=full \
        --errors-for-leak-kinds=$leak_kinds --suppressions="$ROOT/tools/valgrind.supp" \
        --log-file="$logs/memcheck.log" \
        "$VENVS/valgrind/bin/python" -P -m pytest -q -p no:cacheprovider -p no:hypothesispytest \
        "${SLICE[@]}" "${args[@]}"
) | tee "$logs/pytest.log" || status=${PIPESTATUS[0]}

summary=$(grep -E '^=*.* in [0-9.]+s' "$logs/pytest.log" | tail -n 1 || true)
tests=0
for kind in passed failed error errors xfailed xpassed; do
    n=$(grep -oE "[0-9]+ $kind\b" <<<"$summary" | grep -oE '^[0-9]+' || true)
    tests=$((tests + ${n:-0}))
done
errors=$(grep -oE 'ERROR SUMMARY: [0-9]+' "$logs/memcheck.log" | tail -n 1 | grep -oE '[0-9]+$' || echo 1)
if [ "$leak_kinds" = none ]; then
    ours=$(awk '/are definitely lost in loss record/ { record = 1; hit = 0; next }
        record && /^==[0-9]+== *$/ { n += hit; record = 0; next }
        record && (/\/gorlix\/[a-z_]+\.cpython/ || /\.(cpp|h):[0-9]+\)/) { hit = 1 }
        END { print n + 0 }' "$logs/memcheck.log")
    echo "valgrind: definite leaks with our code on the stack: $ours (the interpreter's own not counted)"
    errors=$((errors + ours))
fi
if [ "$errors" -ne 0 ]; then
    echo "valgrind's report: $logs/memcheck.log" >&2
    grep -A30 -E '^==[0-9]+== (Invalid|Conditional|Use of|Syscall|Mismatched|Source and|.* are definitely lost)' \
        "$logs/memcheck.log" | head -n 200 >&2 || true
    [ $status -eq 0 ] && status=1
fi
echo "valgrind: $tests tests, $errors errors"
exit $status
