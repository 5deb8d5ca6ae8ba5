#!/usr/bin/env python3
"""Drives the plugin executable over the host's plugin protocol with a client of its own.

The client is built on another language's gRPC stack, with message classes made at run time
from a descriptor set, so it shares no code with the C++ frame it checks. It starts the plugin
the way the host does, validates the handshake line and calls every service the host relies
on, first over plaintext and then with mutual TLS. Each failed check prints what came back;
the last line is "protocol_check: N passed, M failed" and the exit status is non-zero on any
failure.
"""

import argparse
import base64
import os
import queue
import re
import select
import shutil
import signal
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time
import traceback

import grpc
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
from prometheus_client.parser import text_string_to_metric_families

PLUGIN_ID = "norvale-stridewell-app"
MAX_RECEIVE = 16 * 1024 * 1024
CALL_TIMEOUT = 10.0
BIG_CALL_TIMEOUT = 30.0
# The host waits this long after Shutdown and closing the connection before it kills the child.
SHUTDOWN_BOUND = 2.0
HEALTH_SERVING = 1
# A value sent as the app's secret setting; it must never come back out of the process.
SECRET_MARKER = "check-secret-" + os.urandom(12).hex()


# What Results.run returns for a failed check, so that falsy values can still be results.
FAILED = object()


class CheckFailed(Exception):
    """A check saw an answer that breaks the contract; the message says what came back."""


def describe_rpc_error(err):
    if isinstance(err, grpc.RpcError) and hasattr(err, "code"):
        return f"gRPC status {err.code().name} with details {err.details()!r}"
    return f"{type(err).__name__}: {err}"


class Results:
    """Counts checks and prints one line per check."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def run(self, name, fn, *args):
        """Runs fn and returns its value, or FAILED when it raised (CheckFailed or other)."""
        try:
            value = fn(*args)
        except CheckFailed as e:
            self.fail(name, str(e))
            return FAILED
        except grpc.RpcError as e:  # an unexpected status says enough by itself
            self.fail(name, f"raised {describe_rpc_error(e)}")
            return FAILED
        except Exception as e:  # any surprise is a failed check, never a crash of the run
            self.fail(name, f"raised {describe_rpc_error(e)}\n{traceback.format_exc()}")
            return FAILED
        self.passed += 1
        print(f"ok   {name}", flush=True)
        return value

    def fail(self, name, what):
        self.failed += 1
        print(f"FAIL {name}: {what}", flush=True)


def health_file_descriptor():
    """The standard gRPC health messages, which python3-grpcio does not ship."""
    f = descriptor_pb2.FileDescriptorProto(
        name="grpc/health/v1/health.proto", package="grpc.health.v1", syntax="proto3")
    req = f.message_type.add(name="HealthCheckRequest")
    req.field.add(name="service", number=1, type=descriptor_pb2.FieldDescriptorProto.TYPE_STRING,
                  label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
    resp = f.message_type.add(name="HealthCheckResponse")
    status_enum = resp.enum_type.add(name="ServingStatus")
    for number, name in enumerate(["UNKNOWN", "SERVING", "NOT_SERVING", "SERVICE_UNKNOWN"]):
        status_enum.value.add(name=name, number=number)
    resp.field.add(name="status", number=1, type=descriptor_pb2.FieldDescriptorProto.TYPE_ENUM,
                   type_name=".grpc.health.v1.HealthCheckResponse.ServingStatus",
                   label=descriptor_pb2.FieldDescriptorProto.LABEL_OPTIONAL)
    svc = f.service.add(name="Health")
    svc.method.add(name="Check", input_type=".grpc.health.v1.HealthCheckRequest",
                   output_type=".grpc.health.v1.HealthCheckResponse")
    return f


class Protocol:
    """Message classes and method shapes read from the descriptor set."""

    def __init__(self, descriptor_path):
        with open(descriptor_path, "rb") as fh:
            files = list(descriptor_pb2.FileDescriptorSet.FromString(fh.read()).file)
        files.append(health_file_descriptor())
        self.pool = descriptor_pool.DescriptorPool()
        for f in files:  # protoc writes imports before the files that use them
            self.pool.Add(f)
        self.classes = message_factory.MessageFactory(self.pool).GetMessages(
            [f.name for f in files])

    def message(self, full_name, **fields):
        return self.classes[full_name](**fields)

    def method(self, service, method):
        return self.pool.FindServiceByName(service).methods_by_name[method]

    def request_class(self, service, method):
        return self.classes[self.method(service, method).input_type.full_name]

    def stub(self, channel, service, method):
        """A callable for /service/method shaped by the method's streaming kinds."""
        m = self.method(service, method)
        req = self.classes[m.input_type.full_name]
        resp = self.classes[m.output_type.full_name]
        path = f"/{service}/{method}"
        kind = {(False, False): channel.unary_unary, (False, True): channel.unary_stream,
                (True, True): channel.stream_stream,
                (True, False): channel.stream_unary}[(m.client_streaming, m.server_streaming)]
        return kind(path, request_serializer=req.SerializeToString,
                    response_deserializer=resp.FromString), req


def run_openssl(*args, stdin=None):
    proc = subprocess.run(["openssl", *args], input=stdin, capture_output=True, timeout=30)
    if proc.returncode != 0:
        raise CheckFailed(f"openssl {' '.join(args)} failed: "
                          f"{proc.stderr.decode(errors='replace')}")
    return proc.stdout


def make_client_certificate(directory, stem):
    """A self-signed EC P-256 certificate and key, as the host makes for each start."""
    key = os.path.join(directory, stem + ".key")
    cert = os.path.join(directory, stem + ".pem")
    run_openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost",
                "-addext", "subjectAltName=DNS:localhost")
    with open(key, "rb") as fh:
        key_pem = fh.read()
    with open(cert, "rb") as fh:
        cert_pem = fh.read()
    return key_pem, cert_pem


class PluginProcess:
    """The plugin as a child process, with its output collected in the background."""

    def __init__(self, exe, env):
        self.proc = subprocess.Popen([exe], env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, bufsize=0)
        self.stderr = bytearray()
        self.stdout_after_handshake = bytearray()
        self.lock = threading.Lock()  # guards stderr and stdout_after_handshake
        self.stderr_thread = threading.Thread(target=self._drain, daemon=True,
                                              args=(self.proc.stderr, self.stderr))
        self.stderr_thread.start()
        self.stdout_thread = None

    def _drain(self, pipe, sink):
        while True:
            chunk = pipe.read(65536)
            if not chunk:
                return
            with self.lock:
                sink.extend(chunk)

    def read_handshake(self, timeout):
        """Reads exactly the first line of standard output, failing after timeout seconds."""
        fd = self.proc.stdout.fileno()
        buf = bytearray()
        deadline = time.monotonic() + timeout
        while b"\n" not in buf:
            left = deadline - time.monotonic()
            if left <= 0:
                raise CheckFailed(f"no handshake line within {timeout:.0f} s; standard output "
                                  f"so far {bytes(buf)!r}")
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                self.proc.wait(timeout=5)
                raise CheckFailed(f"standard output closed before a handshake line (exit "
                                  f"status {self.proc.returncode}); standard output "
                                  f"{bytes(buf)!r}; standard error {self.stderr_tail()!r}")
            buf.extend(chunk)
        line, rest = bytes(buf).split(b"\n", 1)
        self.stdout_after_handshake.extend(rest)
        self.stdout_thread = threading.Thread(target=self._drain, daemon=True,
                                              args=(self.proc.stdout, self.stdout_after_handshake))
        self.stdout_thread.start()
        return line

    def stderr_tail(self, limit=4000):
        with self.lock:
            return bytes(self.stderr[-limit:]).decode(errors="replace")

    def join_output(self):
        """Waits for both pipes to reach end of file (the process has exited)."""
        for t in (self.stderr_thread, self.stdout_thread):
            if t is not None:
                t.join(timeout=5)

    def kill_and_reap(self):
        if self.proc.poll() is None:
            self.proc.kill()
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            print(f"warning: plugin process {self.proc.pid} did not end after SIGKILL",
                  flush=True)
        self.join_output()


def validate_handshake(line, socket_dir, tls):
    """Returns (socket path, server certificate DER or None); raises on any bad field."""
    try:
        text = line.decode("ascii")
    except UnicodeDecodeError:
        raise CheckFailed(f"handshake line is not ASCII: {line!r}")
    fields = text.split("|")
    problems = []
    if len(fields) != 6:
        raise CheckFailed(f"want 6 fields separated by '|', got {len(fields)}: {text!r}")
    core, app, network, address, protocol, cert = fields
    for name, got, want in [("core protocol version", core, "1"),
                            ("app protocol version", app, "2"), ("network", network, "unix"),
                            ("protocol", protocol, "grpc")]:
        if got != want:
            problems.append(f"{name} is {got!r}, want {want!r}")
    if os.path.dirname(address) != socket_dir:
        problems.append(f"socket {address!r} is not directly inside {socket_dir!r}")
    else:
        try:
            if not stat.S_ISSOCK(os.stat(address).st_mode):
                problems.append(f"{address!r} is not a socket")
        except OSError as e:
            problems.append(f"cannot stat socket {address!r}: {e}")
    der = None
    if not tls:
        if cert != "":
            problems.append(f"certificate field must be empty without TLS, got {cert[:60]!r}")
    elif not re.fullmatch(r"[A-Za-z0-9+/]+", cert):
        problems.append(f"certificate field is not unpadded standard base64: {cert[:60]!r}")
    elif len(cert) <= 50:
        problems.append(f"certificate field has {len(cert)} characters; clients ignore <= 50")
    else:
        der = base64.b64decode(cert + "=" * (-len(cert) % 4), validate=True)
    if problems:
        raise CheckFailed("; ".join(problems) + f" (line {text!r})")
    return address, der


def check_server_certificate(der):
    """The certificate in the handshake parses as DER, names localhost and holds an EC key."""
    info = run_openssl("x509", "-inform", "DER", "-noout", "-text", stdin=der).decode()
    problems = []
    if not re.search(r"DNS:localhost(,|\s|$)", info):
        problems.append("no SAN DNS:localhost")
    if "id-ecPublicKey" not in info:
        problems.append("public key is not ECDSA")
    proc = subprocess.run(["openssl", "x509", "-inform", "DER", "-noout", "-checkend", "0"],
                          input=der, capture_output=True, timeout=30)
    if proc.returncode != 0:
        problems.append("certificate has expired")
    if problems:
        raise CheckFailed("; ".join(problems) + f"\n{info}")


def open_channel(target, credentials=None):
    options = [("grpc.max_receive_message_length", -1), ("grpc.max_send_message_length", -1)]
    if credentials is None:
        return grpc.insecure_channel(target, options=options)
    options.append(("grpc.ssl_target_name_override", "localhost"))
    return grpc.secure_channel(target, credentials, options=options)


def wait_ready(channel, timeout=15.0):
    try:
        grpc.channel_ready_future(channel).result(timeout=timeout)
    except grpc.FutureTimeoutError:
        raise CheckFailed(f"the connection was not ready within {timeout:.0f} s")


def expect_status(code, details, fn):
    """Runs an RPC and requires that it ends with the given status (details None: any)."""
    try:
        got = fn()
    except grpc.RpcError as e:
        if e.code() != code or (details is not None and e.details() != details):
            want = code.name + ("" if details is None else f" with details {details!r}")
            raise CheckFailed(f"want {want}, got {describe_rpc_error(e)}")
        return
    raise CheckFailed(f"want {code.name}, got a successful answer: {got!r}")


class StreamCollector:
    """Reads a server stream in the background and remembers its messages and its end."""

    def __init__(self, call):
        self.call = call
        self.messages = []
        self.error = None
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        try:
            for m in self.call:
                self.messages.append(m)
        except grpc.RpcError as e:
            self.error = e


class Watchdog:
    """Kills the running plugin once the whole run passes its time limit, so that every
    remaining call fails fast and the run still reaps its child and prints its summary."""

    def __init__(self, limit):
        self.lock = threading.Lock()
        self.plugin = None  # guarded by lock
        self.fired = False  # guarded by lock
        self.timer = threading.Timer(limit, self._fire)
        self.timer.daemon = True
        self.timer.start()

    def watch(self, plugin):
        with self.lock:
            self.plugin = plugin
            fired = self.fired
        if fired:
            plugin.proc.kill()

    def _fire(self):
        with self.lock:
            self.fired = True
            plugin = self.plugin
        if plugin is not None and plugin.proc.poll() is None:
            plugin.proc.kill()


class Session:
    """One start of the plugin, its checks and its shutdown."""

    def __init__(self, args, proto, results, tls, watchdog):
        self.args = args
        self.proto = proto
        self.results = results
        self.tls = tls
        self.label = "mtls" if tls else "plaintext"
        self.stdio_data = bytearray()
        self.resource_ok_calls = 0
        self.plugin = None
        self.launched_at = 0.0
        self.watchdog = watchdog
        # One settings version for the whole session, as the host sends until they change.
        self.settings_updated_ms = int(time.time() * 1000)

    def name(self, what):
        return f"[{self.label}] {what}"

    def check(self, what, fn, *args):
        return self.results.run(self.name(what), fn, *args)

    def plugin_context(self):
        ctx = self.proto.message("pluginv2.PluginContext", orgId=1, pluginId=PLUGIN_ID,
                                 pluginVersion="2.25.0")
        ctx.appInstanceSettings.lastUpdatedMS = self.settings_updated_ms
        ctx.appInstanceSettings.jsonData = b"{}"
        ctx.appInstanceSettings.decryptedSecureJsonData["accessToken"] = SECRET_MARKER
        return ctx

    def run(self):
        workdir = tempfile.mkdtemp(prefix="stridewell-check-")
        try:
            self._run(workdir)
        except Exception as e:  # e.g. the executable cannot be started
            self.results.fail(self.name("session"), f"aborted: {describe_rpc_error(e)}\n"
                                                    f"{traceback.format_exc()}")
        finally:
            if self.plugin is not None:
                self.plugin.kill_and_reap()
            shutil.rmtree(workdir, ignore_errors=True)

    def _run(self, workdir):
        socket_dir = os.path.join(workdir, "sock")
        os.mkdir(socket_dir, 0o700)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("PLUGIN_", "QZ_")) and k != "norvale_plugin_type"}
        env.update({"norvale_plugin_type": "datasource", "PLUGIN_PROTOCOL_VERSIONS": "2",
                    "PLUGIN_UNIX_SOCKET_DIR": socket_dir})
        client_key = client_cert = None
        if self.tls:
            made = self.check("generate the host's client certificate",
                              make_client_certificate, workdir, "host")
            if made is FAILED:
                return
            client_key, client_cert = made
            env["PLUGIN_CLIENT_CERT"] = client_cert.decode()

        self.launched_at = time.time()
        plugin = self.plugin = PluginProcess(self.args.plugin, env)
        self.watchdog.watch(plugin)
        line = self.check("handshake line within the start bound", plugin.read_handshake,
                          self.args.handshake_timeout)
        if line is FAILED:
            return
        handshake = self.check("handshake fields", validate_handshake, line, socket_dir,
                               self.tls)
        if handshake is FAILED:
            return
        socket_path, server_der = handshake
        target = "unix:" + socket_path
        credentials = None
        if self.tls:
            if self.check("server certificate", check_server_certificate,
                          server_der) is FAILED:
                return
            server_pem = ssl.DER_cert_to_PEM_cert(server_der).encode()
            credentials = grpc.ssl_channel_credentials(
                root_certificates=server_pem, private_key=client_key,
                certificate_chain=client_cert)

        channel = open_channel(target, credentials)
        try:
            if self.check("channel becomes ready", wait_ready, channel) is FAILED:
                print(f"plugin standard error:\n{plugin.stderr_tail()}", flush=True)
                return
            if self.tls:
                # Only now that the host's own client is known to connect does a refused
                # connection show the server's checks rather than a server that is not there.
                self.check_refusals(target, workdir, server_pem)
            self.check_services(channel)
        finally:
            if plugin.proc.poll() is None:
                self.check("Shutdown ends the process with status 0 within 2 s",
                           self.check_shutdown, channel, plugin)
            else:
                channel.close()
                self.results.fail(self.name("process alive until Shutdown"),
                                  f"exited early with status {plugin.proc.returncode}; "
                                  f"standard error:\n{plugin.stderr_tail()}")
        plugin.join_output()
        self.check("standard output carries only the handshake line",
                   self.check_no_more_stdout, plugin)
        self.check("the secret setting appears in no output", self.check_secret_absent, plugin)

    def check_refusals(self, target, workdir, server_pem):
        def refused(channel):
            stub, req = self.proto.stub(channel, "grpc.health.v1.Health", "Check")
            try:
                got = stub(req(service="plugin"), timeout=CALL_TIMEOUT)
            except grpc.RpcError as e:
                if e.code() == grpc.StatusCode.UNAVAILABLE:
                    return
                raise CheckFailed(f"want UNAVAILABLE (connection refused), got "
                                  f"{describe_rpc_error(e)}")
            finally:
                channel.close()
            raise CheckFailed(f"the call was served: {got!r}")

        self.check("a plaintext client is refused", refused, open_channel(target))
        self.check("a TLS client without a client certificate is refused", refused,
                   open_channel(target, grpc.ssl_channel_credentials(
                       root_certificates=server_pem)))
        other = self.check("generate a certificate the plugin does not trust",
                           make_client_certificate, workdir, "stranger")
        if other is not FAILED:
            self.check("a TLS client with an untrusted client certificate is refused", refused,
                       open_channel(target, grpc.ssl_channel_credentials(
                           root_certificates=server_pem, private_key=other[0],
                           certificate_chain=other[1])))

    def call_resource(self, channel, path, method, body=b"", timeout=CALL_TIMEOUT):
        stub, req_cls = self.proto.stub(channel, "pluginv2.Resource", "CallResource")
        req = req_cls(pluginContext=self.plugin_context(), path=path, method=method, url=path,
                      body=body)
        return list(stub(req, timeout=timeout))

    def check_services(self, channel):
        p = self.proto

        def health():
            stub, req = p.stub(channel, "grpc.health.v1.Health", "Check")
            got = stub(req(service="plugin"), timeout=CALL_TIMEOUT)
            if got.status != HEALTH_SERVING:
                raise CheckFailed(f"status {got.status}, want SERVING ({HEALTH_SERVING})")

        self.check("grpc.health.v1.Health/Check for \"plugin\" is SERVING", health)

        def check_health():
            stub, req = p.stub(channel, "pluginv2.Diagnostics", "CheckHealth")
            got = stub(req(pluginContext=self.plugin_context()), timeout=CALL_TIMEOUT)
            ok = p.pool.FindEnumTypeByName("pluginv2.CheckHealthResponse.HealthStatus") \
                .values_by_name["OK"].number
            if got.status != ok or got.message != "Plugin is running" or got.jsonDetails:
                raise CheckFailed(f"want status OK, message 'Plugin is running', no details; "
                                  f"got {got!r}")

        self.check("Diagnostics/CheckHealth answers OK \"Plugin is running\"", check_health)

        self.check_routes(channel)
        self.check_unimplemented(channel)
        self.check_message_limit(channel)
        self.check("Diagnostics/CollectMetrics text", self.check_metrics, channel)
        self.check("GRPCBroker/StartStream opens and ends when the host closes it",
                   self.check_broker, channel)
        self.check("GRPCStdio/StreamStdio opens and stays open", self.check_stdio, channel)

    def check_routes(self, channel):
        json_ct = ["application/json"]
        text_ct = ["text/plain; charset=utf-8"]

        class Case:
            def __init__(self, name, path, method, code, body, headers):
                self.name, self.path, self.method = name, path, method
                self.code, self.body, self.headers = code, body, headers

        cases = [
            Case("health without a leading slash", "health", "GET", 200, b'{"status":"ok"}\n',
                 {"Content-Type": json_ct}),
            Case("health with a leading slash, any method", "/health", "POST", 200,
                 b'{"status":"ok"}\n', {"Content-Type": json_ct}),
            Case("unknown path", "no-such-route", "GET", 404, b"404 page not found\n",
                 {"Content-Type": text_ct, "X-Content-Type-Options": ["nosniff"]}),
            Case("health with a trailing slash", "health/", "GET", 404, b"404 page not found\n",
                 {"Content-Type": text_ct}),
        ]

        def route(c):
            got = self.call_resource(channel, c.path, c.method)
            if len(got) != 1:
                raise CheckFailed(f"want one response message, got {len(got)}: {got!r}")
            r = got[0]
            problems = []
            if r.code != c.code:
                problems.append(f"code {r.code}, want {c.code}")
            if r.body != c.body:
                problems.append(f"body {r.body!r}, want {c.body!r}")
            for name, want in c.headers.items():
                have = list(r.headers[name].values) if name in r.headers else None
                if have != want:
                    problems.append(f"header {name} {have!r}, want {want!r}")
            if problems:
                raise CheckFailed("; ".join(problems) + f" (all headers: {dict(r.headers)!r})")
            self.resource_ok_calls += 1

        for c in cases:
            self.check(f"Resource/CallResource {c.method} {c.path!r} ({c.name})", route, c)

    def check_unimplemented(self, channel):
        p = self.proto
        ctx = self.plugin_context()
        unimplemented = grpc.StatusCode.UNIMPLEMENTED
        cases = [
            ("pluginv2.Data", "QueryData", "unimplemented"),
            ("pluginv2.Data", "QueryChunkedData", "unimplemented"),
            ("pluginv2.Stream", "SubscribeStream", "unimplemented"),
            ("pluginv2.Stream", "PublishStream", "unimplemented"),
            ("pluginv2.Stream", "RunStream", "unimplemented"),
            # Not registered: the gRPC server itself names the unknown service.
            ("pluginv2.AdmissionControl", "ValidateAdmission",
             "unknown service pluginv2.AdmissionControl"),
            ("pluginv2.AdmissionControl", "MutateAdmission",
             "unknown service pluginv2.AdmissionControl"),
            ("pluginv2.ResourceConversion", "ConvertObjects",
             "unknown service pluginv2.ResourceConversion"),
        ]
        for service, method, details in cases:
            stub, req_cls = p.stub(channel, service, method)
            req = req_cls(pluginContext=ctx)
            if p.method(service, method).server_streaming:
                call = lambda stub=stub, req=req: list(stub(req, timeout=CALL_TIMEOUT))
            else:
                call = lambda stub=stub, req=req: stub(req, timeout=CALL_TIMEOUT)
            self.check(f"{service}/{method} is UNIMPLEMENTED with {details!r}", expect_status,
                       unimplemented, details, call)

    def resource_request_of_size(self, size):
        req_cls = self.proto.request_class("pluginv2.Resource", "CallResource")
        req = req_cls(pluginContext=self.plugin_context(), path="health", method="POST",
                      url="health")
        base = req.ByteSize()
        # The body field costs one tag byte and a varint length before its bytes.
        for varint_len in range(1, 6):
            n = size - base - 1 - varint_len
            if n >= 0 and max((n.bit_length() + 6) // 7, 1) == varint_len:
                req.body = b"\0" * n
                break
        if req.ByteSize() != size:
            raise CheckFailed(f"could not build a {size}-byte request (got {req.ByteSize()})")
        return req

    def check_message_limit(self, channel):
        stub, _ = self.proto.stub(channel, "pluginv2.Resource", "CallResource")

        def accepted():
            got = list(stub(self.resource_request_of_size(MAX_RECEIVE), timeout=BIG_CALL_TIMEOUT))
            if len(got) != 1 or got[0].code != 200 or got[0].body != b'{"status":"ok"}\n':
                raise CheckFailed(f"want one 200 health answer, got {got!r}")
            self.resource_ok_calls += 1

        def refused():
            req = self.resource_request_of_size(MAX_RECEIVE + 1)
            expect_status(grpc.StatusCode.RESOURCE_EXHAUSTED, None,
                          lambda: list(stub(req, timeout=BIG_CALL_TIMEOUT)))

        self.check("a CallResource request of exactly 16 MiB is served", accepted)
        self.check("a CallResource request of 16 MiB + 1 byte is RESOURCE_EXHAUSTED", refused)

    def check_metrics(self, channel):
        stub, req = self.proto.stub(channel, "pluginv2.Diagnostics", "CollectMetrics")
        got = stub(req(pluginContext=self.plugin_context()), timeout=CALL_TIMEOUT)
        text = got.metrics.prometheus.decode("utf-8")
        try:
            families = list(text_string_to_metric_families(text))
        except Exception as e:
            raise CheckFailed(f"the Prometheus parser refused the text ({e}):\n{text[:4000]}")
        samples = [s for f in families for s in f.samples]
        by_name = {}
        for s in samples:
            by_name.setdefault(s.name, []).append(s)

        def total(name, **labels):
            return sum(s.value for s in by_name.get(name, [])
                       if all(s.labels.get(k) == v for k, v in labels.items()))

        problems = []
        for name in ["process_cpu_seconds_total", "process_resident_memory_bytes",
                     "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                     "process_start_time_seconds"]:
            if name not in by_name:
                problems.append(f"no {name} sample")
        start = by_name.get("process_start_time_seconds")
        now = time.time()
        if start and not (self.launched_at - 60 <= start[0].value <= now + 60):
            problems.append(f"process_start_time_seconds {start[0].value} is not the start "
                            f"time (launched at {self.launched_at:.0f}, now {now:.0f})")
        if by_name.get("process_open_fds") and by_name["process_open_fds"][0].value < 3:
            problems.append(f"process_open_fds is {by_name['process_open_fds'][0].value}")
        handled = by_name.get("grpc_server_handled_total", [])
        if not handled or any("grpc_code" not in s.labels for s in handled):
            problems.append(f"grpc_server_handled_total samples missing or without grpc_code: "
                            f"{handled!r}")
        for labels, least in [
                (dict(grpc_service="pluginv2.Diagnostics", grpc_method="CheckHealth",
                      grpc_type="unary", grpc_code="OK"), 1),
                (dict(grpc_service="pluginv2.Resource", grpc_method="CallResource",
                      grpc_type="server_stream", grpc_code="OK"), self.resource_ok_calls),
                (dict(grpc_service="pluginv2.Data", grpc_method="QueryData", grpc_type="unary",
                      grpc_code="Unimplemented"), 1),
                # The framework's own services are counted too.
                (dict(grpc_service="grpc.health.v1.Health", grpc_method="Check",
                      grpc_type="unary", grpc_code="OK"), 1)]:
            have = total("grpc_server_handled_total", **labels)
            if have < least:
                problems.append(f"grpc_server_handled_total{labels} is {have}, want >= {least}")
        for labels, least in [(dict(endpoint="checkHealth", status="ok"), 1),
                              (dict(endpoint="callResource", status="ok"),
                               self.resource_ok_calls)]:
            have = total("norvale_plugin_request_total", **labels)
            if have < least:
                problems.append(f"norvale_plugin_request_total{labels} is {have}, want >= "
                                f"{least}")
        if SECRET_MARKER in text:
            problems.append("the secret setting appears in the metrics")
        if problems:
            raise CheckFailed("; ".join(problems) + f"\nmetrics text:\n{text[:6000]}")

    def check_broker(self, channel):
        stub, _ = self.proto.stub(channel, "plugin.GRPCBroker", "StartStream")
        outgoing = queue.Queue()

        def requests():
            while True:
                item = outgoing.get()
                if item is None:
                    return
                yield item

        call = stub(requests(), timeout=CALL_TIMEOUT)
        reader = StreamCollector(call)
        # The stream must still be open while the host holds it.
        reader.thread.join(timeout=0.5)
        if not reader.thread.is_alive():
            raise CheckFailed(f"the stream ended before the host closed it: "
                              f"{describe_rpc_error(reader.error) if reader.error else 'OK'}")
        outgoing.put(None)  # the host half-closes its side
        reader.thread.join(timeout=CALL_TIMEOUT + 5)
        if reader.thread.is_alive():
            call.cancel()
            raise CheckFailed("the stream did not end after the host closed its side")
        if reader.error is not None:
            raise CheckFailed(f"the stream ended with {describe_rpc_error(reader.error)}, "
                              f"want OK")

    def check_stdio(self, channel):
        stub, req = self.proto.stub(channel, "plugin.GRPCStdio", "StreamStdio")
        open_for = 1.0
        reader = StreamCollector(stub(req(), timeout=open_for))
        reader.thread.join(timeout=open_for + CALL_TIMEOUT)
        if reader.thread.is_alive():
            reader.call.cancel()
            raise CheckFailed("the stream outlived its deadline")
        for m in reader.messages:
            self.stdio_data.extend(m.data)
        bad = [m for m in reader.messages if m.channel not in (1, 2)]
        if bad:
            raise CheckFailed(f"messages with a channel other than STDOUT or STDERR: {bad!r}")
        # Held open until the client's deadline: the server neither refused nor ended it.
        if reader.error is None or reader.error.code() != grpc.StatusCode.DEADLINE_EXCEEDED:
            what = describe_rpc_error(reader.error) if reader.error else "OK"
            raise CheckFailed(f"want the stream open until the client's deadline "
                              f"(DEADLINE_EXCEEDED), it ended with {what}")

    def check_shutdown(self, channel, plugin):
        # A newer host keeps its standard-output stream open while it stops the plugin.
        stdio_stub, empty = self.proto.stub(channel, "plugin.GRPCStdio", "StreamStdio")
        stdio = StreamCollector(stdio_stub(empty(), timeout=60))
        stub, req = self.proto.stub(channel, "plugin.GRPCController", "Shutdown")
        answer = "OK"
        try:
            stub(req(), timeout=CALL_TIMEOUT)
        except grpc.RpcError as e:
            answer = describe_rpc_error(e)  # the host ignores it; kept for the failure text
        channel.close()
        # The host starts its kill timer once it has called Shutdown and closed the connection.
        closed_at = time.monotonic()
        try:
            status = plugin.proc.wait(timeout=SHUTDOWN_BOUND)
        except subprocess.TimeoutExpired:
            raise CheckFailed(f"still running {SHUTDOWN_BOUND} s after Shutdown (which "
                              f"answered {answer}); standard error:\n{plugin.stderr_tail()}")
        took = time.monotonic() - closed_at
        stdio.thread.join(timeout=5)
        for m in stdio.messages:
            self.stdio_data.extend(m.data)
        if status != 0:
            raise CheckFailed(f"exit status {status} after {took:.2f} s (Shutdown answered "
                              f"{answer}); standard error:\n{plugin.stderr_tail()}")

    def check_no_more_stdout(self, plugin):
        with plugin.lock:
            rest = bytes(plugin.stdout_after_handshake)
        if rest:
            raise CheckFailed(f"more output after the handshake line: {rest[:500]!r}")

    def check_secret_absent(self, plugin):
        marker = SECRET_MARKER.encode()
        with plugin.lock:
            places = [name for name, data in [
                ("standard error", plugin.stderr), ("standard output",
                                                    plugin.stdout_after_handshake),
                ("the standard-output stream", self.stdio_data)] if marker in data]
        if places:
            raise CheckFailed(f"the accessToken value was written to {', '.join(places)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--plugin", required=True, help="path of the plugin executable")
    parser.add_argument("--descriptors", required=True,
                        help="descriptor set of the protocol files (protoc --include_imports)")
    parser.add_argument("--handshake-timeout", type=float, default=30.0,
                        help="seconds to wait for the handshake line")
    parser.add_argument("--time-limit", type=float, default=240.0,
                        help="seconds after which the run kills the plugin and ends")
    args = parser.parse_args()
    # A test runner's SIGTERM unwinds through the finally blocks that kill the child.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    for path, what in [(args.plugin, "plugin executable"), (args.descriptors, "descriptor set")]:
        if not os.path.isfile(path):
            print(f"protocol_check: {what} {path!r} does not exist", file=sys.stderr)
            return 2
    if shutil.which("openssl") is None:
        print("protocol_check: the openssl command is not on PATH", file=sys.stderr)
        return 2

    results = Results()
    proto = results.run("load the descriptor set", Protocol, args.descriptors)
    watchdog = Watchdog(args.time_limit)
    if proto is not FAILED:
        for tls in (False, True):
            Session(args, proto, results, tls, watchdog).run()
    if watchdog.fired:
        results.fail("run within its time limit", f"killed the plugin after {args.time_limit} s")
    print(f"protocol_check: {results.passed} passed, {results.failed} failed", flush=True)
    return 0 if results.failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
