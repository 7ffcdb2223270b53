"""sendNotification end to end, driven through the notify_once tool: a real
private dbus-daemon with python3-dbusmock's notification service, and a
scripted fake bus for what a real bus will not do."""

import os
import re
import shutil
import subprocess
import time
import uuid

import dbus
import pytest

from conftest import BUILD_DIR, LOG_PREFIX, PATIENCE, NotificationMock, SessionBus, refused_port, spawn
import fake_bus
from fake_bus import FakeBus

NOTIFY_ONCE = os.path.join(BUILD_DIR, "notify_once")
FIELDS = ["app=Mail", "icon=", "title=Hi", "body=x"]
MOCK_IFACE = "org.freedesktop.DBus.Mock"


class Run:
    def __init__(self, stdout, returncode):
        self.lines = stdout.decode("utf-8", "replace").splitlines()
        self.returncode = returncode
        self.result = self.lines[-1] if self.lines else ""

    def logged(self, message):
        """The log lines whose message starts with `message`."""
        return [line for line in self.lines if re.match(LOG_PREFIX + re.escape(message), line)]

    @property
    def exception_lines(self):
        return self.logged("Exception: ")


def client_env(env):
    full = {k: v for k, v in os.environ.items() if k not in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR")}
    full["TZ"] = "UTC"
    for key, value in env.items():
        if value is not None:
            full[key] = value
    return full


def notify(env, fields=FIELDS, timeout=PATIENCE):
    r = subprocess.run([NOTIFY_ONCE, *fields], env=client_env(env), stdin=subprocess.DEVNULL,
                       stdout=subprocess.PIPE, timeout=timeout)
    return Run(r.stdout, r.returncode)


def notify_via(bus, fields=FIELDS):
    """Runs the tool against a fake bus. The tool stays alive after its
    outcome until the fake bus has seen the socket closed (or given up
    waiting), so the fake bus can tell who closed it: the client or its exit."""
    proc = spawn([NOTIFY_ONCE, "--linger", *fields], env=client_env(bus.env()), stdin=subprocess.PIPE,
                 stdout=subprocess.PIPE)
    bus.proc = proc
    try:
        bus.finish()
    finally:
        proc.stdin.close()
        out = proc.stdout.read()
        proc.wait(timeout=PATIENCE)
    return Run(out, proc.returncode)


def mock_object(bus):
    conn = dbus.bus.BusConnection(bus.address)
    return conn, conn.get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications")


def replace_notify(bus, code, out_signature="u"):
    conn, obj = mock_object(bus)
    obj.AddMethod("", "Notify", "susssasa{sv}i", out_signature, code, dbus_interface=MOCK_IFACE)
    conn.close()


def notify_calls(bus):
    conn, obj = mock_object(bus)
    calls = obj.GetMethodCalls("Notify", dbus_interface=MOCK_IFACE)
    conn.close()
    return [[python_value(a) for a in args] for _, args in calls]


def python_value(v):
    if isinstance(v, dbus.Dictionary):
        return {str(k): python_value(x) for k, x in v.items()}
    if isinstance(v, dbus.Array):
        return [python_value(x) for x in v]
    if isinstance(v, str):
        return str(v)
    return int(v)


# --- a real bus and the dbusmock notification service ----------------------

def test_notify_arguments_arrive_as_sent(session_bus, notification_mock):
    cases = [
        # (fields after the four texts, expected app, icon, title, body, timeout)
        ([], ("Mail", "", "Hi", "x", 5000)),
        (["timeout:int=3000"], ("Mail", "", "Hi", "x", 3000)),
        (["timeout:int=-1"], ("Mail", "", "Hi", "x", -1)),
        (["timeout:int=0"], ("Mail", "", "Hi", "x", 0)),
        (["timeout:int=4294967296"], ("Mail", "", "Hi", "x", 0)),
        (["timeout:int=3000000000"], ("Mail", "", "Hi", "x", 3000000000 - 2**32)),
        (["timeout:int=2147483648"], ("Mail", "", "Hi", "x", -2**31)),
        (["timeout:int=-4294967297"], ("Mail", "", "Hi", "x", -1)),
        (["urgency:int=2", "extra=ignored"], ("Mail", "", "Hi", "x", 5000)),
    ]
    texts = [
        (["app=Mäil", "icon=dialog-information", "title=Grüße ✓", "body=日本語 😀 line\nbreak"],
         ("Mäil", "dialog-information", "Grüße ✓", "日本語 😀 line\nbreak", 5000)),
        # A lone surrogate (as a JSON \ud800 leaves it) goes out as U+FFFD.
        (["app=Mail", "icon=", "title:hex=61eda08062", "body=x"], ("Mail", "", "a\ufffdb", "x", 5000)),
    ]
    runs = [(FIELDS + extra, expected) for extra, expected in cases] + texts
    for n, (fields, (app, icon, title, body, timeout)) in enumerate(runs, start=1):
        run = notify(session_bus.env(), fields)
        assert run.result == f"RESULT id={n}", (fields, run.lines)
        assert notify_calls(session_bus)[-1] == [app, 0, icon, title, body, [], {}, timeout], fields
        assert run.exception_lines == []
    # The mock's own log shows the call as it arrived.
    assert notify_calls(session_bus)[0] == ["Mail", 0, "", "Hi", "x", [], {}, 5000]
    assert notification_mock.calls()[1].endswith(' Notify "Mail" 0 "" "Hi" "x" [] {} 3000')


def test_output_lines_come_first_then_the_map_line(session_bus, notification_mock):
    run = notify(dict(session_bus.env(), XDG_RUNTIME_DIR=""), FIELDS + ["timeout:int=3000", "n:null", "r:real=2.5"])
    assert run.lines[0] == "XDG_RUNTIME_DIR="
    assert run.lines[1] == "DBUS_SESSION_BUS_ADDRESS=" + session_bus.address
    assert re.fullmatch(LOG_PREFIX + re.escape("The message map: // {app: Mail, icon: , title: Hi, body: x, "
                                               "timeout: 3000, n: null, r: 2.5} //"), run.lines[2])
    assert run.result == "RESULT id=1"
    assert len(run.lines) == 4


def test_largest_id_comes_back_unchanged(session_bus, notification_mock):
    replace_notify(session_bus, "ret = 4294967295")
    assert notify(session_bus.env()).result == "RESULT id=4294967295"


ERROR_CASES = [
    # (code of the replaced Notify, out signature, expected result line)
    ('raise dbus.exceptions.DBusException("gave up", name="org.freedesktop.DBus.Error.NoReply")', "u",
     "FAILURE DBusError: org.freedesktop.DBus.Error.NoReply: gave up"),
    ('raise dbus.exceptions.DBusException("Grüße", name="org.freedesktop.DBus.Error.AccessDenied")', "u",
     "FAILURE DBusError: org.freedesktop.DBus.Error.AccessDenied: Grüße"),
    ('raise dbus.exceptions.DBusException("no", name="com.example.Mail.Refused")', "u",
     "FAILURE ForeignErrorReply: com.example.Mail.Refused: no"),
    # Close to the prefix, but not in the family.
    ('raise dbus.exceptions.DBusException("no", name="org.freedesktop.DBus.ErrorX.Failed")', "u",
     "FAILURE ForeignErrorReply: org.freedesktop.DBus.ErrorX.Failed: no"),
    ('ret = "not-a-number"', "s",
     'FAILURE ReplySignatureFailure: org.freedesktop.Notifications.Notify returned invalid values: [s: "not-a-number"]'),
    ('ret = (7, "x")', "us",
     'FAILURE ReplySignatureFailure: org.freedesktop.Notifications.Notify returned invalid values: [u: 7, s: "x"]'),
]

# dbus-python sends one string with a raised error; to send none or several,
# the method sends its own error reply first (the raised one is then a
# second reply, which the client never waits for).
OWN_ERROR_REPLY = '''import sys, dbus.lowlevel
f = sys._getframe()
while f is not None and not isinstance(f.f_locals.get("message"), dbus.lowlevel.MethodCallMessage):
    f = f.f_back
reply = dbus.lowlevel.ErrorMessage(f.f_locals["message"], {name!r}, None)
{append}
f.f_locals["connection"].send_message(reply)
raise dbus.exceptions.DBusException("superseded", name="com.example.Superseded")
'''
ERROR_CASES += [
    (OWN_ERROR_REPLY.format(name="org.freedesktop.DBus.Error.Failed", append=""), "u",
     "FAILURE DBusError: org.freedesktop.DBus.Error.Failed"),
    (OWN_ERROR_REPLY.format(name="com.example.Several",
                            append='reply.append("a", dbus.Int32(-1), dbus.Boolean(True), signature="sib")'), "u",
     "FAILURE ForeignErrorReply: com.example.Several: (a, -1, true)"),
    (OWN_ERROR_REPLY.format(name="org.freedesktop.DBus.Error.InvalidArgs",
                            append='reply.append(dbus.UInt32(7), signature="u")'), "u",
     "FAILURE DBusError: org.freedesktop.DBus.Error.InvalidArgs: 7"),
]


def test_error_replies_and_wrong_replies_fail_with_their_text(session_bus, notification_mock):
    for code, out_signature, expected in ERROR_CASES:
        replace_notify(session_bus, code, out_signature)
        run = notify(session_bus.env())
        assert run.result == expected, code
        assert run.returncode == 1
        text = expected.split(": ", 1)[1]
        assert [line.split(": Exception: ", 1)[1] for line in run.exception_lines] == [text]


def test_text_with_a_nul_is_refused_before_any_bus_traffic(session_bus, notification_mock):
    # D-Bus strings cannot hold NUL, and a bus sent one drops the
    # connection: such a text is the request's fault, found before a
    # socket is opened.
    run = notify(session_bus.env(), ["app=Mail", "icon=", "title=Hi", "body:hex=610062"])
    assert run.result == "FAILURE FormatError: Field 'body' holds the character U+0000, which the session bus " \
                         "cannot carry"
    assert run.exception_lines == []
    assert len(run.logged("The message map: // ")) == 1
    assert notify_calls(session_bus) == []


def test_service_unknown_without_a_notification_service(session_bus):
    run = notify(session_bus.env())
    assert run.result.startswith("FAILURE DBusError: org.freedesktop.DBus.Error.ServiceUnknown: ")
    text = run.result.split(": ", 1)[1]
    assert run.exception_lines and run.exception_lines[0].endswith("Exception: " + text)


def test_bus_socket_from_xdg_runtime_dir(session_bus, notification_mock):
    run = notify({"XDG_RUNTIME_DIR": session_bus.dir})
    assert run.lines[:2] == [f"XDG_RUNTIME_DIR={session_bus.dir}", "DBUS_SESSION_BUS_ADDRESS=null"]
    assert run.result == "RESULT id=1"


def test_default_socket_is_under_run_user():
    path = f"/run/user/{os.getuid()}/bus"
    if os.path.exists(path):
        pytest.skip(f"{path} exists on this machine")
    run = notify({})
    assert run.lines[:2] == ["XDG_RUNTIME_DIR=null", "DBUS_SESSION_BUS_ADDRESS=null"]
    assert run.result.startswith(f"FAILURE SocketFailure: Failed to connect to unix:path={path}: ")
    assert "No such file or directory" in run.result
    assert len(run.exception_lines) == 1


def test_abstract_and_tcp_listeners_of_a_real_bus():
    name = "us-test-" + uuid.uuid4().hex
    bus = SessionBus(config_extra=f"<listen>unix:abstract={name}</listen><listen>tcp:host=127.0.0.1,port=0</listen>")
    mock = None
    try:
        # The bus prints every address it listens on, the port it took among them.
        port = re.search(r"(?:^|;)tcp:host=127\.0\.0\.1,port=(\d+)", bus.address).group(1)
        mock = NotificationMock(bus)
        assert notify({"DBUS_SESSION_BUS_ADDRESS": f"unix:abstract={name}"}).result == "RESULT id=1"
        # A bus on TCP cannot see the peer's uid: it lists EXTERNAL but
        # rejects it, and the client gives up without a word more.
        run = notify({"DBUS_SESSION_BUS_ADDRESS": f"tcp:host=127.0.0.1,port={port},family=ipv4"})
        assert run.result.startswith("FAILURE ConnectionClosed: D-Bus authentication failed: the bus rejected EXTERNAL")
        assert len(notify_calls(bus)) == 1
    finally:
        if mock:
            mock.stop()
        bus.stop()


# --- addresses and request objects that never reach a bus -------------------

def test_address_faults():
    missing = f"/tmp/us-no-such-dir-{uuid.uuid4().hex}/bus"
    port = refused_port()
    cases = [
        # (address, result line, map line logged, Exception line logged)
        ("", "FAILURE FormatError: Unable to determine transport of D-Bus address: ", False, False),
        ("unix:path=/a,path=/b", "FAILURE FormatError: D-Bus address conatins duplicate key 'path'", False, False),
        ("unix:path=/a%2", "FAILURE FormatError: Invalid value in D-Bus address property: path=/a%2", False, False),
        ("unix:path", "FAILURE FormatError: Invalid D-Bus address property: path", False, False),
        ("unix:", "FAILURE ConnectionSetupFailure: Unable to determine D-Bus unix address path from address 'unix:'",
         True, False),
        ("unix:guid=0123", "FAILURE ConnectionSetupFailure: Unable to determine D-Bus unix address path from "
         "address 'unix:guid=0123'", True, False),
        ("tcp:port=1", "FAILURE ConnectionSetupFailure: 'Unable to determine hostname from address 'tcp:port=1'",
         True, False),
        ("tcp:host=127.0.0.1,family=ipv5", "FAILURE ConnectionSetupFailure: Invalid D-Bus address family: 'ipv5'",
         True, False),
        ("tcp:host=127.0.0.1,port=http", "FAILURE ConnectionSetupFailure: Invalid port number in address "
         "'tcp:host=127.0.0.1,port=http'", True, False),
        ("launchd:env=X", "FAILURE ConnectionSetupFailure: D-Bus address transport not supported: launchd:env=X",
         True, False),
        (f"unix:path={missing}", f"FAILURE SocketFailure: Failed to connect to unix:path={missing}: "
         "No such file or directory", True, True),
        (f"tcp:host=127.0.0.1,port={port}", f"FAILURE SocketFailure: Failed to connect to "
         f"tcp:host=127.0.0.1,port={port}: Connection refused", True, True),
        # %00 must not cut the path short (to /tmp here, which exists).
        ("unix:path=/tmp%00/x", "FAILURE SocketFailure: Failed to connect to unix:path=/tmp%00/x: Invalid argument",
         True, True),
    ]
    for address, result, map_logged, exception_logged in cases:
        run = notify({"DBUS_SESSION_BUS_ADDRESS": address})
        assert run.result == result, address
        assert run.lines[1] == "DBUS_SESSION_BUS_ADDRESS=" + address
        assert bool(run.logged("The message map: // ")) == map_logged, address
        assert len(run.exception_lines) == (1 if exception_logged else 0), address
        if not map_logged:
            assert len(run.lines) == 3, run.lines  # the two lines and the result; no log line at all


def test_request_fields_are_checked_before_any_connection():
    cases = [
        (["app=Mail", "title=Hi", "body=x"], "Field 'icon' has type null, expected type String"),
        (["icon=", "body=x"], "Field 'app' has type null, expected type String"),
        (["app=Mail", "icon=", "title:int=5", "body=x"], "Field 'title' has type int, expected type String"),
        (["app=Mail", "icon=", "title=Hi", "body:bool=true"], "Field 'body' has type bool, expected type String"),
        (["app:null", "icon=", "title=Hi", "body=x"], "Field 'app' has type null, expected type String"),
        (FIELDS + ["timeout:null"], "Field 'timeout' has type null, expected type int"),
        (FIELDS + ["timeout:real=2.5"], "Field 'timeout' has type double, expected type int"),
        (FIELDS + ["timeout:real=5000.0"], "Field 'timeout' has type double, expected type int"),
        (FIELDS + ["timeout=5000"], "Field 'timeout' has type String, expected type int"),
        (["--json={\"app\":[1],\"icon\":\"\",\"title\":\"Hi\",\"body\":\"x\"}"],
         "Field 'app' has type List, expected type String"),
        (["--json={\"app\":\"Mail\",\"icon\":{\"a\":1},\"title\":\"Hi\",\"body\":\"x\"}"],
         "Field 'icon' has type Map, expected type String"),
        (["--json={\"app\":\"Mail\",\"icon\":\"\",\"title\":\"Hi\",\"body\":\"x\",\"timeout\":5e3}"],
         "Field 'timeout' has type double, expected type int"),
        (["--json={\"app\":\"Mail\",\"icon\":\"\",\"title\":\"Hi\",\"body\":\"x\",\"timeout\":[5000]}"],
         "Field 'timeout' has type List, expected type int"),
    ]
    for fields, text in cases:
        bus = FakeBus(lambda peer: None)
        run = notify(bus.env(), fields)
        assert bus.stop() == 0, f"{fields}: the client connected"
        assert run.result == "FAILURE FieldTypeError: " + text
        assert run.logged("The message map: // "), fields
        assert run.exception_lines == []


# --- a scripted fake bus -----------------------------------------------------

def notify_reply(serial_of_notify, value=42, big=False):
    return fake_bus.method_return({"serial": serial_of_notify}, [("u", value)], serial=7, big=big)


def test_wire_format_and_reply_matching():
    def scenario(peer):
        peer.authenticate()
        hello = peer.read_message()

        # Hello: serial 1, little-endian, no flags, no SIGNATURE for no body.
        assert (hello["order"], hello["type"], hello["flags"], hello["version"], hello["serial"]) == (b"l", 1, 0, 1, 1)
        assert hello["fields"] == [("PATH", "o", "/org/freedesktop/DBus"), ("INTERFACE", "s", "org.freedesktop.DBus"),
                                   ("MEMBER", "s", "Hello"), ("DESTINATION", "s", "org.freedesktop.DBus")]
        assert hello["body"] == b""
        # What is not a reply to the waiting call is dropped: a signal, a
        # return to another serial, an error to another serial.
        peer.send(fake_bus.message(fake_bus.SIGNAL, 1, [(1, "/org/freedesktop/DBus"), (2, "org.freedesktop.DBus"),
                                                        (3, "NameAcquired")], [("s", ":1.7")]))
        peer.send(fake_bus.method_return({"serial": 99}, [("u", 5)], serial=2))
        peer.send(fake_bus.error_reply({"serial": 99}, "org.freedesktop.DBus.Error.Failed", serial=3))
        peer.send(fake_bus.method_return(hello, [("s", ":1.7")], serial=4, big=True))

        call = peer.read_message()
        assert (call["order"], call["type"], call["flags"], call["serial"]) == (b"l", 1, 0, 2)
        assert call["fields"] == [("PATH", "o", "/org/freedesktop/Notifications"),
                                  ("INTERFACE", "s", "org.freedesktop.Notifications"), ("MEMBER", "s", "Notify"),
                                  ("DESTINATION", "s", "org.freedesktop.Notifications"),
                                  ("SIGNATURE", "g", "susssasa{sv}i")]
        peer.send(fake_bus.method_return({"serial": 1}, [("u", 5)], serial=5))  # Hello's serial: not Notify's
        peer.send(notify_reply(2, 4294967295, big=True))

    bus = FakeBus(scenario)
    run = notify_via(bus)
    assert run.result == "RESULT id=4294967295"
    assert bus.client_alive_at_close, "the client must close the socket before the call completes"


@pytest.mark.parametrize("where", ["path with a space", "path with a semicolon", "abstract", "tcp"])
def test_transports_reach_the_bus(where):
    def scenario(peer):
        call = peer.connect()
        peer.send(notify_reply(call["serial"]))

    tmp = f"/tmp/us-fakebus-{uuid.uuid4().hex[:8]}"
    os.mkdir(tmp)
    try:
        if where == "path with a space":
            bus = FakeBus(scenario, path=f"{tmp}/a b")
            address = f"unix:path={tmp}/a%20b"
        elif where == "path with a semicolon":
            # No list of alternatives: everything after "path=" is the path.
            os.makedirs(f"{tmp}/a;unix:path={tmp}")
            bus = FakeBus(scenario, path=f"{tmp}/a;unix:path={tmp}/b")
            address = f"unix:path={tmp}/a;unix:path={tmp}/b"
        elif where == "abstract":
            bus = FakeBus(scenario, abstract="us-fakebus-" + uuid.uuid4().hex)
            address = bus.address
        else:
            bus = FakeBus(scenario, tcp=True)
            address = bus.address + ",family=ipv4"
        bus.address = address
        run = notify_via(bus)
        assert run.result == "RESULT id=42"
        assert bus.client_alive_at_close
    finally:
        shutil.rmtree(tmp)


def auth_scenario(*exchanges):
    """The bus answers each client line in turn: (expected client line or
    None for the opening, answer bytes)."""
    def scenario(peer):
        assert peer.read(1) == b"\0"
        for expected, answer in exchanges:
            line = peer.read_line()
            if expected is not None:
                assert line == expected, line
            peer.send(answer)
    return scenario


UID_HEX = str(os.getuid()).encode().hex()
OK_LINE = f"OK {fake_bus.GUID}\r\n"

AUTH_FAILURES = [
    # (name, scenario, the client's last word before closing: "ERROR" or "")
    ("EXTERNAL not offered", auth_scenario(("AUTH", "REJECTED DBUS_COOKIE_SHA1 ANONYMOUS\r\n")), "ERROR"),
    ("EXTERNAL rejected", auth_scenario(("AUTH", "REJECTED EXTERNAL\r\n"),
                                        (f"AUTH EXTERNAL {UID_HEX}", "REJECTED EXTERNAL\r\n")), ""),
    ("ERROR before OK", auth_scenario(("AUTH", "ERROR \"no\"\r\n")), ""),
    ("ERROR in reply to EXTERNAL", auth_scenario(("AUTH", "REJECTED EXTERNAL\r\n"),
                                                 (f"AUTH EXTERNAL {UID_HEX}", "ERROR\r\n")), ""),
    ("DATA challenge", auth_scenario(("AUTH", "REJECTED EXTERNAL\r\n"),
                                     (f"AUTH EXTERNAL {UID_HEX}", "DATA 61626364\r\n")), "ERROR"),
    ("malformed GUID", auth_scenario(("AUTH", "REJECTED EXTERNAL\r\n"),
                                     (f"AUTH EXTERNAL {UID_HEX}", "OK 0123456789abcdef0123456789abcdeg\r\n")), "ERROR"),
    ("short GUID", auth_scenario(("AUTH", "REJECTED EXTERNAL\r\n"),
                                 (f"AUTH EXTERNAL {UID_HEX}", "OK 0123\r\n")), "ERROR"),
    ("unknown command", auth_scenario(("AUTH", "REJECTED EXTERNAL\r\n"),
                                      (f"AUTH EXTERNAL {UID_HEX}", "WELCOME\r\n")), "ERROR"),
    ("non-ASCII line", auth_scenario(("AUTH", "REJECTED EXTERNAL \xe9\r\n".encode("latin-1"))), "ERROR"),
    ("garbage instead of an answer", auth_scenario(("AUTH", b"\xff\xfe\x00\x01garbage\r\n")), "ERROR"),
]


@pytest.mark.parametrize("name,scenario,last_word", AUTH_FAILURES, ids=[c[0] for c in AUTH_FAILURES])
def test_authentication_that_fails_closes_the_socket(name, scenario, last_word):
    bus = FakeBus(scenario)
    run = notify_via(bus)
    assert run.result.startswith("FAILURE ConnectionClosed: D-Bus authentication failed: "), run.result
    if last_word:
        assert re.fullmatch(rb"ERROR [ -~]+\r\n", bus.after_close), bus.after_close
    else:
        assert bus.after_close == b""
    assert bus.client_alive_at_close, "the client must close the socket itself"
    assert len(run.exception_lines) == 1


def test_refused_unix_fd_negotiation_still_begins():
    def scenario(peer):
        assert peer.read(1) == b"\0"
        assert peer.read_line() == "AUTH"
        peer.send_line("REJECTED EXTERNAL")
        assert peer.read_line() == f"AUTH EXTERNAL {UID_HEX}"
        peer.send_line("OK " + fake_bus.GUID.upper())
        assert peer.read_line() == "NEGOTIATE_UNIX_FD"
        peer.send_line("ERROR \"not here\"")
        assert peer.read_line() == "BEGIN"
        peer.hello()
        call = peer.read_message()
        peer.send(notify_reply(call["serial"], 9))

    assert notify_via(FakeBus(scenario)).result == "RESULT id=9"


def replying(reply_to_notify):
    def scenario(peer):
        call = peer.connect()
        reply_to_notify(peer, call)
    return scenario


def replying_to_hello(reply):
    def scenario(peer):
        peer.authenticate()
        hello = peer.read_message()
        peer.send(reply(hello))
    return scenario


REPLY_FAILURES = [
    ("error without a name",
     replying(lambda peer, call: peer.send(fake_bus.error_reply(call, None))),
     "ForeignErrorReply: (missing error name)"),
    ("error without a name, with a value",
     replying(lambda peer, call: peer.send(fake_bus.error_reply(call, None, [("s", "why")])),),
     "ForeignErrorReply: (missing error name): why"),
    ("empty method return",
     replying(lambda peer, call: peer.send(fake_bus.method_return(call))),
     "ReplySignatureFailure: org.freedesktop.Notifications.Notify returned invalid values: []"),
    ("close while Notify waits",
     replying(lambda peer, call: peer.conn.shutdown(1)),
     "ConnectionClosed: The bus closed the D-Bus connection"),
    ("garbage instead of a reply",
     replying(lambda peer, call: peer.send(b"\x00garbage bytes that are no message at all")),
     "ConnectionClosed: Cannot read a message from the bus: "),
    ("a reply cut off by a close",
     replying(lambda peer, call: (peer.send(notify_reply(call["serial"])[:-2]), peer.conn.shutdown(1))),
     "ConnectionClosed: The bus closed the D-Bus connection"),
    ("a message larger than the client takes",
     replying(lambda peer, call: peer.send(b"l\x02\x00\x01" + (100 << 20).to_bytes(4, "little") + b"\x07\0\0\0\0\0\0\0")),
     "ConnectionClosed: Cannot read a message from the bus: "),
    ("reply with an invalid string",
     replying(lambda peer, call: peer.send(fake_bus.error_reply(call, "org.freedesktop.DBus.Error.Failed",
                                                                [("s", b"\xff\xfe")]))),
     "ConnectionClosed: Cannot read a message from the bus: "),
    ("Hello refused",
     replying_to_hello(lambda hello: fake_bus.error_reply(hello, "org.freedesktop.DBus.Error.AccessDenied",
                                                          [("s", "go away")])),
     "DBusError: org.freedesktop.DBus.Error.AccessDenied: go away"),
    ("Hello answered with a number",
     replying_to_hello(lambda hello: fake_bus.method_return(hello, [("u", 5)])),
     "ReplySignatureFailure: org.freedesktop.DBus.Hello returned invalid values: [u: 5]"),
    ("close during authentication",
     lambda peer: (peer.read(1), peer.read_line(), peer.conn.shutdown(1)),
     "ConnectionClosed: "),
]


@pytest.mark.parametrize("name,scenario,result", REPLY_FAILURES, ids=[c[0] for c in REPLY_FAILURES])
def test_replies_that_fail_the_call(name, scenario, result):
    bus = FakeBus(scenario)
    started = time.monotonic()
    run = notify_via(bus)
    if result.endswith(": "):
        assert run.result.startswith("FAILURE " + result), run.result
    else:
        assert run.result == "FAILURE " + result
    # Failed at once, not after some time-out of its own (libdbus waits 25 s
    # for a reply). The bound leaves a loaded machine room to start the tool.
    assert time.monotonic() - started < 20
    assert bus.client_alive_at_close, "the client must close the socket itself"
    text = run.result.split(": ", 1)[1]
    assert [line.split(": Exception: ", 1)[1] for line in run.exception_lines] == [text]
    if name.startswith("Hello"):
        assert [m["field"]["MEMBER"] for m in bus.peer.received] == ["Hello"], "Notify must not follow a failed Hello"
