"""One conformance suite for the nonce stores (memory, SQLite, Redis with and without a capacity),
then what only a shared store can show: other processes, restarts, a server that dies."""

import os
import secrets
import subprocess
import sys
import threading
import time
import uuid

import pytest

from conftest import RedisServer
from corvel_charter.nonce_stores import (
    MemoryStore,
    NonceReusedError,
    NonceStoreFullError,
    NonceStoreUnavailableError,
    RedisStore,
    SQLiteStore,
    open_nonce_store,
)

KINDS = ["memory", "sqlite", "redis", "redis-bounded"]


def make_url(kind, tmp_path, redis_server):
    if kind == "memory":
        return "memory:"
    if kind == "sqlite":
        return f"sqlite:///{tmp_path}/nonces.db"
    # A prefix of its own per test, so the tests sharing the server never see each other's keys.
    return f"{redis_server.url}?prefix=test-{uuid.uuid4().hex}:"


@pytest.fixture(params=KINDS)
def store_factory(request, tmp_path, redis_server):
    kind = request.param
    url = make_url(kind, tmp_path, redis_server)
    opened = []

    def factory(capacity=None):
        if capacity is None and kind == "redis-bounded":
            capacity = 1000
        if capacity is not None and kind == "redis":
            pytest.fail("plain Redis has no capacity; use redis-bounded")
        store = open_nonce_store(url, capacity=capacity)
        opened.append(store)
        return store

    factory.kind = kind
    factory.url = url
    yield factory
    for store in opened:
        store.close()


def nonce():
    return secrets.token_bytes(32)


class TestContract:
    def test_a_nonce_is_accepted_once_within_its_life(self, store_factory):
        store = store_factory()
        first, second = nonce(), nonce()
        assert store.count() == 0 and not store.contains(first)
        store.check_and_insert(first, 60)
        with pytest.raises(NonceReusedError) as refused:
            store.check_and_insert(first, 60)
        assert str(refused.value) == f"REPLAY ATTACK DETECTED: Nonce {first.hex()} already used"
        store.check_and_insert(second, 60)
        assert store.contains(first) and store.contains(second)
        assert store.count() == 2

    def test_after_its_life_a_nonce_is_forgotten_and_accepted_again(self, store_factory):
        store = store_factory()
        short, long = nonce(), nonce()
        store.check_and_insert(short, 1)
        store.check_and_insert(long, 60)
        time.sleep(1.2)
        assert not store.contains(short) and store.contains(long)
        assert store.count() == 1
        store.cleanup_expired()
        store.check_and_insert(short, 1)
        with pytest.raises(NonceReusedError):
            store.check_and_insert(long, 60)

    def test_clear_forgets_everything(self, store_factory):
        store = store_factory()
        used = nonce()
        store.check_and_insert(used, 60)
        store.clear()
        assert store.count() == 0 and not store.contains(used)
        store.check_and_insert(used, 60)

    def test_bad_arguments_change_nothing(self, store_factory):
        store = store_factory()
        for bad_nonce, error in [(b"\0" * 31, ValueError), (b"\0" * 33, ValueError), ("x" * 32, TypeError)]:
            with pytest.raises(error):
                store.check_and_insert(bad_nonce, 60)
        for bad_ttl, error in [(0, ValueError), (-1, ValueError), (10**12, ValueError), (1.5, TypeError), (True, TypeError)]:
            with pytest.raises(error):
                store.check_and_insert(b"\1" * 32, bad_ttl)
        assert store.count() == 0

    def test_eight_threads_racing_for_one_nonce_accept_it_once(self, store_factory):
        store = store_factory()
        contested = nonce()
        barrier = threading.Barrier(8)
        outcomes = []

        def race():
            barrier.wait()
            try:
                store.check_and_insert(contested, 60)
                outcomes.append("accepted")
            except NonceReusedError:
                outcomes.append("refused")

        threads = [threading.Thread(target=race) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert sorted(outcomes) == ["accepted"] + ["refused"] * 7


class TestCapacity:
    @pytest.mark.parametrize("store_factory", ["memory", "sqlite", "redis-bounded"], indirect=True)
    def test_a_full_store_refuses_new_nonces_until_one_expires(self, store_factory):
        store = store_factory(capacity=3)
        store.check_and_insert(nonce(), 1)
        store.check_and_insert(nonce(), 60)
        store.check_and_insert(nonce(), 60)
        newcomer = nonce()
        with pytest.raises(NonceStoreFullError) as full:
            store.check_and_insert(newcomer, 60)
        assert str(full.value).startswith("Storage backend error: ") and "(3 nonces)" in str(full.value)
        assert not store.contains(newcomer)
        time.sleep(1.2)  # the first one's life ends and makes room
        store.check_and_insert(newcomer, 60)
        assert store.contains(newcomer) and store.count() == 3
        with pytest.raises(NonceStoreFullError):
            store.check_and_insert(nonce(), 60)


# A child process: checks one nonce against the store at a URL, prints what happened.
CHILD = """
import sys
from corvel_charter.nonce_stores import open_nonce_store, NonceReusedError
store = open_nonce_store(sys.argv[1])
go = sys.argv[3]
import os, time
while not os.path.exists(go):
    time.sleep(0.001)
try:
    store.check_and_insert(bytes.fromhex(sys.argv[2]), 60)
    print("accepted")
except NonceReusedError:
    print("refused")
"""


@pytest.mark.parametrize("kind", ["sqlite", "redis", "redis-bounded"])
class TestShared:
    def test_four_processes_racing_for_one_nonce_accept_it_once(self, kind, tmp_path, redis_server):
        url = make_url(kind, tmp_path, redis_server)
        if kind == "sqlite":
            open_nonce_store(url).close()  # the schema exists before the race
        contested = nonce().hex()
        go = tmp_path / "go"
        children = [
            subprocess.Popen([sys.executable, "-c", CHILD, url, contested, str(go)], stdout=subprocess.PIPE, text=True)
            for _ in range(4)
        ]
        time.sleep(0.3)
        go.touch()
        outcomes = sorted(child.communicate(timeout=60)[0].strip() for child in children)
        assert outcomes == ["accepted", "refused", "refused", "refused"]

    def test_a_used_nonce_stays_refused_after_a_restart(self, kind, tmp_path, redis_server):
        url = make_url(kind, tmp_path, redis_server)
        used = nonce()
        with open_nonce_store(url) as store:
            store.check_and_insert(used, 60)
        # A new process, with a new connection, refuses it.
        code = (
            "import sys; from corvel_charter.nonce_stores import open_nonce_store, NonceReusedError\n"
            "store = open_nonce_store(sys.argv[1])\n"
            "try:\n    store.check_and_insert(bytes.fromhex(sys.argv[2]), 60)\nexcept NonceReusedError as e:\n"
            "    print(e)\n"
        )
        child = subprocess.run([sys.executable, "-c", code, url, used.hex()], capture_output=True, text=True, timeout=60)
        assert child.stdout.strip() == f"REPLAY ATTACK DETECTED: Nonce {used.hex()} already used", child.stderr


class TestFailures:
    @pytest.mark.parametrize("capacity", [None, 10])
    def test_a_redis_that_dies_fails_closed(self, tmp_path, capacity):
        server = RedisServer(tmp_path)
        store = RedisStore(server.url, capacity=capacity, timeout=1.0)
        store.check_and_insert(nonce(), 60)
        server.stop()
        for operation in (lambda: store.check_and_insert(nonce(), 60), lambda: store.contains(nonce())):
            with pytest.raises(NonceStoreUnavailableError) as unavailable:
                operation()
            assert str(unavailable.value).startswith(f"Storage backend error: Redis nonce store: Redis at {server.url}")

    def test_an_unreachable_redis_is_refused_when_opened(self):
        with pytest.raises(NonceStoreUnavailableError, match="Redis at redis://127.0.0.1:1/0"):
            open_nonce_store("redis://127.0.0.1:1/0")

    def test_a_password_in_the_url_is_never_shown(self):
        with pytest.raises(NonceStoreUnavailableError) as unavailable:
            open_nonce_store("redis://agent:hunter2@127.0.0.1:1/0")
        assert "hunter2" not in str(unavailable.value) and "agent:***@127.0.0.1:1" in str(unavailable.value)

    def test_an_sqlite_file_that_cannot_be_opened_fails_closed(self, tmp_path):
        with pytest.raises(NonceStoreUnavailableError, match="cannot open"):
            open_nonce_store(f"sqlite:///{tmp_path}/missing-folder/nonces.db")
        not_a_database = tmp_path / "notes.txt"
        not_a_database.write_text("my precious notes\n" * 100)
        with pytest.raises(NonceStoreUnavailableError):
            open_nonce_store(f"sqlite:///{not_a_database}")
        assert not_a_database.read_text() == "my precious notes\n" * 100

    def test_a_closed_store_refuses(self, tmp_path):
        store = SQLiteStore(tmp_path / "nonces.db")
        store.close()
        with pytest.raises(NonceStoreUnavailableError, match="closed"):
            store.check_and_insert(nonce(), 60)

    @pytest.mark.parametrize(
        "url", ["", "memory:x", "sqlite://", "postgres://db/nonces", "file:///tmp/x", "redis"]
    )
    def test_unknown_or_incomplete_urls_are_refused(self, url):
        with pytest.raises(ValueError):
            open_nonce_store(url)

    def test_urls_choose_the_store(self, tmp_path, redis_server):
        relative = os.path.relpath(tmp_path / "relative.db")
        assert isinstance(open_nonce_store("memory:"), MemoryStore)
        assert open_nonce_store(f"sqlite://{tmp_path}/a.db").path == f"{tmp_path}/a.db"
        assert open_nonce_store(f"sqlite:///{tmp_path}/b.db").path == f"{tmp_path}/b.db"
        assert open_nonce_store(f"sqlite:{relative}").path == relative
        store = open_nonce_store(f"{redis_server.url}?prefix=fleet-7:")
        assert isinstance(store, RedisStore) and store.prefix == "fleet-7:"
