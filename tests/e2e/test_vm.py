"""The vm group against the fake platform: lists, status, the waits, the confirmations and vm create."""
import json
import os
import threading
import time

import pytest

from fake_platform import Reply, problem

VMS = "/v1/projects/proj/vms"
WEB1 = VMS + "/vm_1"
TYPES = "/v1/instance-types"
CATALOG = [{"metadata": {"id": "it_1"}, "spec": {"slug": "small", "cpuCores": 2, "memoryMb": 4096,
                                                   "category": "general"}},
           {"metadata": {"id": "it_2"}, "spec": {"cpuCores": 8, "memoryMb": 32768}}]
LIST = [{"metadata": {"id": "vm_1"}, "spec": {"name": "web1", "instanceType": "it_1"}}]


def vm(quarn, sa, *args, json_mode=False, input=b""):
    pre = ["--json"] if json_mode else []
    return quarn(*pre, "vm", *args, "--project", "proj", extra_env=sa, input=input)


def lines(text):
    return [json.loads(line) for line in text.splitlines()]


def test_bare_group_lists_with_slugs_nodes_and_addresses(quarn, platform, sa):
    platform.route("GET", VMS, Reply(200, [
        {"metadata": {"id": "vm_1"}, "spec": {"name": "web1", "instanceType": "it_1"},
         "status": {"phase": "Running", "node": "node-1",
                    "nics": [{"ipv4Address": "10.0.0.4"}, {"primary": True, "ipv6Address": "fd00::5"}]}},
        {"metadata": {"id": "vm_2"}, "spec": {"name": "db\x1b[2J", "instanceType": "it_9"}},
        {"metadata": {"id": "vm_3"}},
    ]))
    platform.route("GET", TYPES, Reply(200, CATALOG))
    platform.route("GET", "/v1/projects/proj", problem(404))
    r = vm(quarn, sa)
    assert r.code == 0, r
    assert r.out == (
        "VMs in proj\n"
        " NAME         PHASE      TYPE     NODE      IP\n"
        " web1         Running    small    node-1    fd00::5\n"
        " db\\x1b[2J    ?          it_9     -         -\n"
        " ?            ?          -        -         -\n"
        "\n"
    )


def test_list_json_is_the_answer_without_the_catalog(quarn, platform, sa):
    platform.route("GET", VMS, Reply(200, {"odd": [1]}))
    r = vm(quarn, sa, "list", json_mode=True)
    assert (r.code, r.err) == (0, "")
    assert json.loads(r.out) == {"command": "vm.list", "data": {"odd": [1]}, "ok": True}
    assert [q.target for q in platform.requests] == [VMS]


def test_list_empty_and_a_failed_catalog(quarn, platform, sa):
    platform.route("GET", VMS, Reply(200, []))
    platform.route("GET", TYPES, Reply(500))
    platform.route("GET", "/v1/projects/proj", problem(404))
    r = vm(quarn, sa)
    assert (r.code, r.out) == (0, "VMs in proj\nNo VMs in this project.\n")


def test_types_table_and_project_required(quarn, platform, sa):
    platform.route("GET", TYPES, Reply(200, CATALOG))
    r = vm(quarn, sa, "types")
    assert r.code == 0, r
    assert r.out == (
        "Instance types\n"
        " TYPE     VCPU        MEM    CATEGORY\n"
        " small       2     4096Mi    general\n"
        " ?           8    32768Mi\n"
        "\n"
    )
    r = quarn("--json", "vm", "types", extra_env=sa)  # no --project, no app.toml, no saved context
    assert r.code == 2 and r.out == "" and json.loads(r.err)["command"] == "vm.types"
    assert [q.target for q in platform.requests] == [TYPES]


def test_status_lines_and_unknown_vm(quarn, platform, sa):
    platform.route("GET", VMS, *[Reply(200, LIST)] * 3)
    platform.route("GET", WEB1, *[Reply(200, {
        "spec": {"desiredState": "Running", "instanceType": "it_1", "cpuCores": 2, "memoryMb": 4096},
        "status": {"phase": "Failed", "message": "boot\nloop", "nics": [{"network": "net_0123456789abcdef"}]}})] * 2)
    platform.route("GET", TYPES, Reply(200, CATALOG))
    r = vm(quarn, sa, "status", "vm_1")
    assert r.code == 0, r
    assert r.out == ("vm:      vm_1\nid:      vm_1\nphase:   Failed\ndesired: Running\n"
                     "type:    small (2 vCPU, 4096 MiB)\nnic:     - on net_0123…cdef\nmessage: boot\\nloop\n")
    r = vm(quarn, sa, "status", "web1", json_mode=True)
    assert json.loads(r.out)["data"]["status"]["message"] == "boot\nloop"
    assert [q.target for q in platform.requests] == [VMS, WEB1, TYPES, VMS, WEB1]

    platform.clear_log()
    r = vm(quarn, sa, "status", "nope")
    assert (r.code, r.out, r.err) == (4, "", "error: vm 'nope' not found in project proj\n")


def test_start_waits_and_reports_each_change(quarn, platform, sa):
    platform.route("GET", VMS, Reply(200, LIST))
    platform.route("PATCH", WEB1, Reply(200, {}))
    platform.route("GET", WEB1, Reply(200, {"status": {"phase": "Starting", "message": "booting"}}),
                   Reply(200, {"status": {"phase": "Running"}}))
    r = vm(quarn, sa, "start", "web1", json_mode=True)
    assert (r.code, r.err) == (0, "")
    assert lines(r.out) == [
        {"data": {"message": "booting", "phase": "Starting"}, "event": "vm.start"},
        {"data": {"message": "", "phase": "Running"}, "event": "vm.start"},
        {"command": "vm.start", "data": {"status": {"phase": "Running"}}, "ok": True},
    ]
    assert platform.requests_to("PATCH", WEB1)[0].json() == {"spec": {"desiredState": "Running"}}


def test_stop_detach_and_the_wait_outcomes(quarn, platform, sa):
    platform.route("GET", VMS, *[Reply(200, LIST)] * 4)
    platform.route("PATCH", WEB1, *[Reply(200, {})] * 4)
    r = vm(quarn, sa, "stop", "web1", "--detach")
    assert (r.code, r.out) == (0, "✓ web1: desired state Stopped.\n")
    r = vm(quarn, sa, "stop", "web1", "--detach", json_mode=True)
    assert json.loads(r.out)["data"] == {"desiredState": "Stopped", "detached": True, "id": "vm_1"}

    platform.route("GET", WEB1, Reply(200, {"status": {"phase": "Failed", "message": "disk gone"}}))
    r = vm(quarn, sa, "stop", "web1")
    assert (r.code, r.out, r.err) == (6, "  Failed — disk gone\n", "error: disk gone\n")

    # --timeout 0s still waits a second: two polls, then the deadline.
    platform.route("GET", WEB1, Reply(200, {"status": {"phase": "Stopping"}}), Reply(200, {"status": {}}))
    r = vm(quarn, sa, "stop", "web1", "--timeout", "0s")
    assert r.code == 7 and r.out == "  Stopping\n  ?\n"
    assert r.err == "error: vm did not reach Stopped (last phase: ?) — it keeps converging; check `quarn vm status`\n"


def test_archive(quarn, platform, sa):
    platform.route("GET", VMS, Reply(200, LIST))
    platform.route("POST", WEB1 + "/archive", Reply(200, {"ok": 1}))
    r = vm(quarn, sa, "archive", "web1")
    assert (r.code, r.out) == (0, "✓ web1 is Archived — its bytes live only in the repository now.\n")
    assert platform.requests_to("POST", WEB1 + "/archive")[0].json() == {}


ESTIMATE = {"bytesToMove": 1610612736, "unavailableSeconds": 30}


def test_migrate_confirms_in_human_mode(quarn, platform, sa):
    r = vm(quarn, sa, "migrate", "web1", "--to", "node-2", "--hydration", "Eager")
    assert (r.code, r.err) == (2, "error: invalid --hydration 'Eager' (eager | background)\n")

    platform.route("GET", VMS, *[Reply(200, LIST)] * 2)
    platform.route("GET", WEB1 + "/migrate?hydration=eager", Reply(200, ESTIMATE))
    platform.route("POST", WEB1 + "/migrate", Reply(200, {"accepted": True}))
    r = vm(quarn, sa, "migrate", "web1", "--to", "node-2", "--hydration", "eager", input=b"YeS\n")
    assert r.code == 0, r
    assert r.out == (
        "move 1.5 GiB through the repository (background hydration):\n"
        "  unavailable for ~30s; the instance cannot be started during the move\n"
        "migrate estimate\n"
        "Migrate 'web1' to node node-2? [y/N]: "
        "✓ Migrating web1 to node-2 (status.migratingTo clears when the move lands).\n"
    )
    assert platform.requests_to("POST", WEB1 + "/migrate")[0].json() == {
        "spec": {"hydration": "eager", "targetNode": "node-2"}}

    platform.route("GET", WEB1 + "/migrate", Reply(200, ESTIMATE))
    r = vm(quarn, sa, "migrate", "web1", "--to", "node-2", input=b"no\n")
    assert r.code == 2 and r.err == "error: aborted\n"
    assert len(platform.requests_to("POST", WEB1 + "/migrate")) == 1


def test_migrate_json_needs_yes_and_shows_the_estimate_first(quarn, platform, sa):
    platform.route("GET", VMS, *[Reply(200, LIST)] * 2)
    platform.route("GET", WEB1 + "/migrate", *[Reply(200, ESTIMATE)] * 2)
    r = vm(quarn, sa, "migrate", "web1", "--to", "node-2", json_mode=True)
    assert r.code == 2
    assert lines(r.out) == [{"data": ESTIMATE, "event": "vm.migrate"}]
    assert json.loads(r.err)["error"]["message"] == (
        "refusing to migrate without --yes in --json mode (the estimate is in the event stream above)")

    platform.route("POST", WEB1 + "/migrate", Reply(200, {"accepted": True}))
    r = vm(quarn, sa, "migrate", "web1", "--to", "node-2", "--yes", json_mode=True)
    assert r.code == 0 and lines(r.out)[1]["data"] == {"accepted": True}
    assert platform.requests_to("POST", WEB1 + "/migrate")[0].json() == {"spec": {"targetNode": "node-2"}}


def test_destroy_finds_the_vm_before_asking(quarn, platform, sa):
    platform.route("GET", VMS, *[Reply(200, LIST)] * 5)
    r = vm(quarn, sa, "destroy", "nope", input=b"y\n")
    assert (r.code, r.out) == (4, "")
    r = vm(quarn, sa, "destroy", "web1", json_mode=True)
    assert r.code == 2 and json.loads(r.err)["error"]["message"] == "refusing to terminate without --yes in --json mode"
    r = vm(quarn, sa, "destroy", "web1", input=b"\n")
    assert r.code == 2 and r.err == "error: aborted\n"
    assert r.out == "Terminate vm 'web1'? This frees its vNICs and boot volume. [y/N]: "

    platform.route("DELETE", WEB1, Reply(204), Reply(204))
    r = vm(quarn, sa, "destroy", "web1", input=b"y\n")
    assert r.code == 0 and r.out.endswith("✓ Terminated web1 (the row lingers as a tombstone until retention GC).\n")
    r = vm(quarn, sa, "destroy", "web1", "--yes", json_mode=True)
    assert json.loads(r.out)["data"] == {"id": "vm_1", "terminated": True}
    assert len(platform.requests_to("DELETE", WEB1)) == 2


@pytest.mark.parametrize("args", [["destroy", "web1", "--yes"], ["stop", "web1", "--detach"], ["start", "web1"],
                                  ["status", "web1"], ["migrate", "web1", "--to", "n2", "--yes"]])
@pytest.mark.parametrize("listed_id", ["", 7])
def test_a_vm_listed_without_an_id_is_never_acted_on(quarn, platform, sa, args, listed_id):
    # An empty id would put the collection's path where the VM's belongs.
    platform.route("GET", VMS, Reply(200, [{"metadata": {"id": listed_id}, "spec": {"name": "web1"}}, *LIST]))
    r = vm(quarn, sa, *args)
    assert (r.code, r.err) == (1, "error: the platform's answer for vm 'web1' has no id\n"), r
    assert [q.target for q in platform.requests] == [VMS]


# ---- vm create ----

NETS = "/v1/projects/proj/networks"
TEMPLATES = "/v1/projects/proj/templates"
SGS = "/v1/projects/proj/security-groups"
VOLUMES = "/v1/projects/proj/volumes"
VOLUME_ID = "vol_0123456789abcdef"


def script_create(platform, image=True, vm_answer=None, times=1):
    platform.route("GET", TYPES, *[Reply(200, CATALOG)] * times)
    if image:
        platform.route("GET", TEMPLATES, *[Reply(200, [{"metadata": {"id": "tpl_1"}, "spec": {"name": "debian"},
                                                         "status": {"phase": "Ready"}}])] * times)
    platform.route("POST", VOLUMES, *[Reply(200, {"metadata": {"id": VOLUME_ID}})] * times)
    platform.route("GET", NETS, *[Reply(200, [{"metadata": {"id": "net_1"}, "spec": {"name": "paas"}}])] * times)
    platform.route("POST", VMS, *[Reply(200, vm_answer or {"metadata": {"id": "vm_0123456789abcdef"}})] * times)


def test_create_request_order_bodies_and_events(quarn, platform, sa, workdir):
    (workdir / "init.yaml").write_text("#cloud-config\n")
    script_create(platform, times=2)
    platform.route("GET", SGS, *[Reply(200, [{"metadata": {"id": "sg_a"}, "spec": {"name": "web"}},
                                             {"metadata": {"id": "sg_b"}, "spec": {"name": "ssh"}}])] * 2)
    platform.route("PATCH", VOLUMES + "/" + VOLUME_ID, Reply(200, {}), Reply(200, {}))
    platform.route("GET", VMS + "/vm_0123456789abcdef", *[Reply(200, {"status": {
        "phase": "Running", "nics": [{"primary": True, "ipv4Address": "10.0.0.7"}]}})] * 2)
    args = ["create", "web1", "--type", "small", "--image", "debian", "--disk", "20", "--class", "local",
            "--user-data", "@init.yaml", "--security-group", "ssh", "--security-group", "sg_a"]
    r = vm(quarn, sa, *args, json_mode=True)
    assert (r.code, r.err) == (0, ""), r
    assert [(q.method, q.target) for q in platform.requests] == [
        ("GET", TYPES), ("GET", TEMPLATES), ("POST", VOLUMES), ("GET", NETS), ("GET", SGS),
        ("POST", VMS), ("PATCH", VOLUMES + "/" + VOLUME_ID), ("GET", VMS + "/vm_0123456789abcdef")]
    assert platform.requests[2].json() == {"spec": {"boot": True, "class": "local", "name": "web1-boot",
                                                    "sizeBytes": 21474836480, "template": "tpl_1"}}
    assert platform.requests[5].json() == {"spec": {
        "desiredState": "Running", "instanceType": "it_1", "name": "web1",
        "nics": [{"network": "net_1", "securityGroups": ["sg_b", "sg_a"]}],
        "userData": "#cloud-config\n", "volumeId": VOLUME_ID}}
    assert platform.requests[6].json() == {"spec": {"boot": True, "vmId": "vm_0123456789abcdef"}}
    out = lines(r.out)
    assert out[:3] == [
        {"data": {"step": "volume", "volume": VOLUME_ID}, "event": "vm.create"},
        {"data": {"id": "vm_0123456789abcdef", "step": "vm"}, "event": "vm.create"},
        {"data": {"message": "", "phase": "Running"}, "event": "vm.create"},
    ]
    assert out[3]["command"] == "vm.create" and out[3]["data"]["status"]["phase"] == "Running"

    platform.clear_log()
    r = vm(quarn, sa, *args)
    assert r.code == 0, r
    assert r.out == ("→ boot disk minted (vol_0123…cdef)\n→ created web1 (vm_01234…cdef)\n  Running\n"
                     "✓ web1 is Running (10.0.0.7).\n")


def test_create_blank_volume_stopped_and_empty_user_data(quarn, platform, sa):
    script_create(platform, image=False)
    r = vm(quarn, sa, "create", "web1", "--type", "it_2", "--stopped", "--detach", "--user-data", "")
    assert (r.code, r.out) == (0, "→ boot disk minted (vol_0123…cdef)\n→ created web1 (vm_01234…cdef)\n"
                                  "✓ Created web1 (stopped — start it with `quarn vm start`).\n"), r
    assert platform.requests_to("POST", VOLUMES)[0].json() == {"spec": {"boot": True, "name": "web1-boot"}}
    body = platform.requests_to("POST", VMS)[0].json()["spec"]
    assert body["desiredState"] == "Stopped" and body["userData"] == "" and body["volumeId"] == VOLUME_ID
    assert body["nics"] == [{"network": "net_1"}] and body["instanceType"] == "it_2"


def test_create_sends_user_data_of_exactly_1_mib(quarn, platform, sa, workdir):
    (workdir / "init").write_bytes(b"#" * (1024 * 1024))
    script_create(platform, image=False)
    r = vm(quarn, sa, "create", "web1", "--type", "small", "--detach", "--user-data", "@init")
    assert r.code == 0, r
    assert platform.requests_to("POST", VMS)[0].json()["spec"]["userData"] == "#" * (1024 * 1024)


def feed(path, data):
    """Writes `data` into the FIFO at `path` once a reader has opened it (gives up after 10 s)."""
    deadline = time.monotonic() + 10
    while True:
        try:
            fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
            break
        except OSError:  # no reader yet
            if time.monotonic() > deadline:
                return
            time.sleep(0.01)
    os.set_blocking(fd, True)
    try:
        view = memoryview(data)
        while view:
            view = view[os.write(fd, view):]
    except BrokenPipeError:
        pass
    finally:
        os.close(fd)


@pytest.mark.parametrize("size", [1 << 20, (1 << 20) + 1])
def test_create_reads_user_data_from_a_named_pipe(quarn, platform, sa, workdir, size):
    os.mkfifo(workdir / "init")
    writer = threading.Thread(target=feed, args=(workdir / "init", b"#" * size), daemon=True)
    writer.start()
    if size > 1 << 20:
        platform.route("GET", TYPES, Reply(200, CATALOG))
    else:
        script_create(platform, image=False)
    r = vm(quarn, sa, "create", "web1", "--type", "small", "--detach", "--user-data", "@init")
    writer.join(10)
    if size > 1 << 20:
        assert (r.code, r.err) == (2, "error: user data is larger than 1 MiB\n"), r
        assert [q.target for q in platform.requests] == [TYPES]
    else:
        assert r.code == 0, r
        assert platform.requests_to("POST", VMS)[0].json()["spec"]["userData"] == "#" * size


def test_create_reads_user_data_from_stdin(quarn, platform, sa):
    script_create(platform, image=False)
    r = vm(quarn, sa, "create", "web1", "--type", "small", "--detach", "--user-data", "@/dev/stdin",
           input=b"#cloud-config\n")
    assert r.code == 0, r
    assert platform.requests_to("POST", VMS)[0].json()["spec"]["userData"] == "#cloud-config\n"


def test_create_on_an_existing_volume_detached(quarn, platform, sa):
    platform.route("GET", TYPES, Reply(200, CATALOG))
    platform.route("GET", NETS, Reply(200, [{"metadata": {"id": "net_1"}, "spec": {"name": "a"}},
                                            {"metadata": {"id": "net_2"}, "spec": {"name": "b"}}]))
    platform.route("POST", VMS, Reply(200, {"metadata": {}}))  # no id: nothing later needs it
    r = vm(quarn, sa, "create", "web1", "--type", "small", "--volume", "vol_9", "--network", "b", "--detach",
           json_mode=True)
    assert r.code == 0, r
    assert lines(r.out) == [{"data": {"id": "", "step": "vm"}, "event": "vm.create"},
                            {"command": "vm.create", "data": {"detached": True, "id": "", "name": "web1",
                                                              "stopped": False}, "ok": True}]
    body = platform.requests_to("POST", VMS)[0].json()["spec"]
    assert body["volumeId"] == "vol_9" and body["nics"] == [{"network": "net_2"}]


@pytest.mark.parametrize("args, code, message, routes", [
    (["--class", "Local", "--user-data", "@missing"], 2, "invalid --class 'Local' (local | replicated)", []),
    (["--type", "large", "--user-data", "@missing"], 4, "no instance type 'large' — the catalog: `quarn vm types`",
     [TYPES]),
    (["--user-data", "@"], 2, "cannot read user-data file : No such file or directory", [TYPES]),
    (["--user-data", "@big"], 2, "user data is larger than 1 MiB", [TYPES]),
    (["--user-data", "@huge"], 2, "user data is larger than 1 MiB", [TYPES]),
    (["--user-data", "@/dev/zero"], 2, "user data is larger than 1 MiB", [TYPES]),
    (["--user-data", "@."], 2, "cannot read user-data file .: Is a directory", [TYPES]),
    (["--image", "debian", "--disk", "0"], 2, "--disk must be ≥ 1 (GiB)", [TYPES, TEMPLATES]),
    (["--disk", "9223372036854775807"], 2, "--disk 9223372036854775807 GiB is too large", [TYPES]),
])
def test_create_guards_come_before_anything_is_made(quarn, platform, sa, workdir, args, code, message, routes):
    (workdir / "big").write_bytes(b"#" * (1024 * 1024 + 1))
    with open(workdir / "huge", "wb") as f:  # sparse: only the bytes the client reads cost anything
        f.truncate(64 << 30)
    if TYPES in routes:
        platform.route("GET", TYPES, Reply(200, CATALOG))
    if TEMPLATES in routes:
        platform.route("GET", TEMPLATES, Reply(200, [{"metadata": {"id": "t"}, "spec": {"name": "debian"},
                                                       "status": {"phase": "Ready"}}]))
    full = ["create", "web1", "--type", "small", *args]
    if "--type" in args:
        full = ["create", "web1", *args]
    r = vm(quarn, sa, *full)
    assert (r.code, r.out, r.err) == (code, "", f"error: {message}\n")
    assert [q.target for q in platform.requests] == routes


def test_create_template_lookup(quarn, platform, sa):
    platform.route("GET", TYPES, *[Reply(200, CATALOG)] * 3)
    platform.route("GET", TEMPLATES, problem(404, "no such project"))
    r = vm(quarn, sa, "create", "web1", "--type", "small", "--image", "debian")
    assert (r.code, r.err) == (4, "error: no such project\n")

    # Not an array: the platform catalog is asked; the project's own catalog wins when it has the name.
    platform.route("GET", TEMPLATES, Reply(200, {"items": []}),
                   Reply(200, [{"spec": {"name": "debian"}, "status": {"phase": "Importing"}}]))
    platform.route("GET", "/v1/templates", Reply(200, []))
    r = vm(quarn, sa, "create", "web1", "--type", "small", "--image", "debian")
    assert (r.code, r.err) == (4, "error: no image 'debian' in the project or platform catalog\n")
    r = vm(quarn, sa, "create", "web1", "--type", "small", "--image", "debian")
    assert (r.code, r.err) == (5, "error: image 'debian' is Importing, not Ready — wait for the import to finish\n")
    assert len(platform.requests_to("GET", "/v1/templates")) == 1


def test_create_failures_after_the_volume_leave_it(quarn, platform, sa):
    script_create(platform, image=False, times=2)
    platform.route("GET", NETS, Reply(200, []))
    platform.route("POST", VMS, optional=True)
    r = vm(quarn, sa, "create", "web1", "--type", "small")
    assert r.code == 2 and r.err == "error: no network in this project — create one first or pass --network\n"
    assert [q.method for q in platform.requests] == ["GET", "POST", "GET"]

    platform.clear_log()
    platform.route("GET", NETS, Reply(200, [{"metadata": {"id": "net_1"}}]))
    platform.route("GET", SGS, Reply(200, []))
    r = vm(quarn, sa, "create", "web1", "--type", "small", "--security-group", "web")
    assert (r.code, r.err) == (4, "error: security group 'web' not found in proj\n")


@pytest.mark.parametrize("image", [False, True])
@pytest.mark.parametrize("volume_answer, vm_answer, message", [
    ({"metadata": {"id": 5}}, None, "volume response missing id"),
    ({"metadata": {"id": ""}}, None, "volume response missing id"),
    ({"metadata": {"id": VOLUME_ID}}, {"spec": {}}, "vm response missing id"),
    ({"metadata": {"id": VOLUME_ID}}, {"metadata": {"id": ""}}, "vm response missing id"),
])
def test_create_answers_without_ids_end_at_once(quarn, platform, sa, volume_answer, vm_answer, message, image):
    script_create(platform, image=image, vm_answer=vm_answer)
    platform.route("POST", VOLUMES, Reply(200, volume_answer))
    if vm_answer is None:
        platform.route("GET", NETS, optional=True)
        platform.route("POST", VMS, optional=True)
    args = ["--image", "debian"] if image else []
    r = vm(quarn, sa, "create", "web1", "--type", "small", *args, json_mode=True)
    assert r.code == 1 and json.loads(r.err)["error"]["message"] == message
    # Neither the attach nor the wait goes to a collection.
    assert [q.method for q in platform.requests if q.method not in ("GET", "POST")] == []
    assert not platform.requests_to("GET", VMS + "/")
    assert len(lines(r.out)) == (0 if vm_answer is None else 1)


@pytest.mark.parametrize("broken, message", [
    ("type", "instance type 'small'"),
    ("image", "image 'debian'"),
    ("network", "network 'paas'"),
    ("group", "security group 'web'"),
])
def test_create_finds_nothing_listed_without_an_id(quarn, platform, sa, broken, message):
    types = [{"metadata": {"id": "" if broken == "type" else "it_1"}, "spec": {"slug": "small"}}]
    platform.route("GET", TYPES, Reply(200, types))
    args = ["create", "web1", "--type", "small"]
    if broken != "type":
        args += ["--image", "debian"]
        platform.route("GET", TEMPLATES, Reply(200, [{"metadata": {"id": "" if broken == "image" else "tpl_1"},
                                                       "spec": {"name": "debian"}, "status": {"phase": "Ready"}}]))
    if broken in ("network", "group"):
        platform.route("POST", VOLUMES, Reply(200, {"metadata": {"id": VOLUME_ID}}))
        platform.route("GET", NETS, Reply(200, [{"metadata": {"id": "" if broken == "network" else "net_1"},
                                                 "spec": {"name": "paas"}}]))
    if broken == "group":
        args += ["--security-group", "web"]
        platform.route("GET", SGS, Reply(200, [{"metadata": {"id": ""}, "spec": {"name": "web"}}]))
    r = vm(quarn, sa, *args)
    assert (r.code, r.err) == (1, f"error: the platform's answer for {message} has no id\n"), r
    assert platform.requests_to("POST", VMS) == []
