#!/usr/bin/env bash
# scripts/install-deps against a package manager of its own on PATH (dpkg-query that knows no package, sudo that
# runs its command, apt-get that refuses while this test holds a lock file, as apt-get refuses while another
# program holds dpkg's or the lists' lock): it waits for the lock and says so, gives up with a word after its
# wait, stops at once on any other failure, and --run asks only for what building and running need.
# usage: install_deps_test.sh SOURCE_DIR
set -euo pipefail
script=$1/scripts/install-deps
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
fail() {
    echo "install_deps_test: $*" >&2
    failed=1
}

mkdir "$work/bin"
printf '#!/bin/sh\nexit 1\n' >"$work/bin/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' >"$work/bin/sudo"
cat >"$work/bin/apt-get" <<'FAKE'
#!/usr/bin/env bash
echo "$*" >>"$FAKE_APT_LOG"
if [[ -n ${FAKE_APT_FAIL:-} ]]; then
    echo "E: Unable to locate package mbpoll" >&2
    exit 100
fi
if ! flock -n "$FAKE_APT_LOCK" true; then
    if [[ " $* " == *" update "* ]]; then
        echo "E: Could not get lock /var/lib/apt/lists/lock. It is held by process 4242 (apt-get)" >&2
        echo "E: Unable to lock directory /var/lib/apt/lists/" >&2
    else
        echo "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 4242 (apt-get)" >&2
        echo "E: Unable to acquire the dpkg frontend lock (/var/lib/dpkg/lock-frontend), is another process using it?" >&2
    fi
    exit 100
fi
FAKE
chmod +x "$work/bin/"*
export FAKE_APT_LOCK=$work/dpkg.lock FAKE_APT_LOG=$work/apt.log PATH=$work/bin:$PATH
touch "$FAKE_APT_LOCK"

# Holds the lock for $1 seconds in the background, from when this returns.
hold_lock() {
    flock "$FAKE_APT_LOCK" sleep "$1" &
    holder=$!
    while flock -n "$FAKE_APT_LOCK" true; do sleep 0.05; done
}

# Runs install-deps with the arguments and a wait of $1 seconds; its status, stderr and apt-get's calls kept.
run() {
    local wait=$1
    shift
    : >"$FAKE_APT_LOG"
    status=0
    TONALIT_APT_LOCK_WAIT=$wait bash "$script" "$@" >"$work/out" 2>"$work/err" || status=$?
    said=$(cat "$work/err")
    calls=$(cat "$FAKE_APT_LOG")
}

# Another program installs for 3 s: the update waits for it, then the install goes.
hold_lock 3
run 60
wait "$holder"
[[ $status == 0 ]] || fail "a lock held 3 s: exit $status, not 0: $said"
[[ $said == *"another program holds the package manager's lock (an update or an installation); waiting for it, up to 60 s"* ]] ||
    fail "a lock held 3 s: the wait is not said: $said"
[[ $(grep -c "waiting for it" <<<"$said") == 1 ]] || fail "a lock held 3 s: the wait is said more than once: $said"
[[ $(grep -c '^update' <<<"$calls") -ge 2 && $(grep -c '^install' <<<"$calls") == 1 ]] ||
    fail "a lock held 3 s: apt-get was called so: $calls"

# A lock held past the wait: given up with a word, and nothing installed.
hold_lock 6
run 2
wait "$holder"
[[ $status == 1 ]] || fail "a lock held past the wait: exit $status, not 1"
[[ $said == *"another program still holds the package manager's lock after 2 s; run this again when it has finished"* ]] ||
    fail "a lock held past the wait: not said: $said"
grep -q '^install' <<<"$calls" && fail "a lock held past the wait: an install was tried: $calls"

# Any other failure ends it at once, without a wait.
FAKE_APT_FAIL=1 run 60
[[ $status == 1 && $said != *waiting* && $(wc -l <<<"$calls") == 1 ]] ||
    fail "a failure that is not the lock: exit $status, calls: $calls, said: $said"

# --run asks for what building and running need, the default for the tests' packages as well.
run 60 --run
install=$(grep '^install' <<<"$calls" || true)
for p in cmake libmodbus-dev qt6-base-dev qt6-serialport-dev libgtest-dev fonts-dejavu-extra; do
    [[ " $install " == *" $p "* ]] || fail "--run does not install $p: $install"
done
for p in python3-pymodbus mbpoll lintian man-db fonts-noto-core; do
    [[ " $install " == *" $p "* ]] && fail "--run installs the test package $p: $install"
done
run 60
install=$(grep '^install' <<<"$calls" || true)
for p in cmake libgtest-dev mbpoll lintian man-db fonts-noto-core; do
    [[ " $install " == *" $p "* ]] || fail "the default does not install $p: $install"
done
run 60 --tests
[[ $status == 2 && -z $calls ]] || fail "an unknown option: exit $status, calls: $calls"

((failed == 0)) && echo "install_deps_test: waits for a held lock and says so, gives up after its wait, --run installs what running needs"
exit "$failed"
