// The Go peer of the load driver: a minimal backend on plain grpc-go that answers the calls the
// benchmark drives (CheckHealth, and CallResource "health" with the same record as the
// plugin's route) and writes the same two JSON request lines per call at level debug, so that
// the table compares the plugin with the least that a Go backend would do. It also does the
// framework's part: the cookie and protocol checks, a Unix socket in the host's directory,
// the handshake line, the health service ("plugin" SERVING), the controller's Shutdown, and
// the broker and stdio streams that the host opens.
//
//	norvale_plugin_type=datasource PLUGIN_PROTOCOL_VERSIONS=2 PLUGIN_UNIX_SOCKET_DIR=/tmp/x go_peer
package main

import (
	"bytes"
	"context"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"math/rand"
	"net"
	"os"
	"os/signal"
	"path/filepath"
	"strings"
	"sync"
	"syscall"
	"time"

	"google.golang.org/grpc"
	"google.golang.org/grpc/health"
	healthpb "google.golang.org/grpc/health/grpc_health_v1"
	"google.golang.org/protobuf/types/known/emptypb"

	"stridewell/genproto/plugin"
	"stridewell/genproto/pluginv2"
)

const (
	cookieKey       = "norvale_plugin_type"
	cookieValue     = "datasource"
	protocolVersion = "2"
	pluginVersion   = "2.25.0"
	shutdownGrace   = 1500 * time.Millisecond
)

// --- logging ---------------------------------------------------------------------------------

type level int

const (
	levelDebug level = iota
	levelInfo
	levelError
)

var levelNames = [...]string{"debug", "info", "error"}

// jsonLogger writes one JSON object per line: "@level", "@message", "@timestamp" and the
// key-value pairs given, encoded by encoding/json (keys in byte order) and written whole under
// a mutex, so that lines from concurrent calls never interleave.
type jsonLogger struct {
	mu    *sync.Mutex // shared by the loggers made with `with`
	out   io.Writer
	min   level
	pairs []interface{} // fields of every line of this logger
}

func newJSONLogger(out io.Writer, min level) *jsonLogger {
	return &jsonLogger{mu: new(sync.Mutex), out: out, min: min}
}

// with returns a logger that adds `pairs` to every line.
func (l *jsonLogger) with(pairs ...interface{}) *jsonLogger {
	all := make([]interface{}, 0, len(l.pairs)+len(pairs))
	all = append(append(all, l.pairs...), pairs...)
	return &jsonLogger{mu: l.mu, out: l.out, min: l.min, pairs: all}
}

func (l *jsonLogger) log(lv level, msg string, pairs ...interface{}) {
	if lv < l.min {
		return
	}
	fields := make(map[string]interface{}, 3+(len(l.pairs)+len(pairs))/2)
	fields["@level"] = levelNames[lv]
	fields["@message"] = msg
	fields["@timestamp"] = time.Now().UTC().Format("2006-01-02T15:04:05.000000Z07:00")
	for _, kv := range [][]interface{}{l.pairs, pairs} {
		for i := 0; i+1 < len(kv); i += 2 {
			fields[fmt.Sprint(kv[i])] = kv[i+1]
		}
	}
	var buf bytes.Buffer
	if err := json.NewEncoder(&buf).Encode(fields); err != nil {
		return
	}
	l.mu.Lock()
	_, _ = l.out.Write(buf.Bytes())
	l.mu.Unlock()
}

// --- the backend's services ------------------------------------------------------------------

type backend struct {
	pluginv2.UnimplementedResourceServer
	pluginv2.UnimplementedDiagnosticsServer
	logger *jsonLogger
}

// around runs a call between the two lines that the plugin's request logger writes.
func (b *backend) around(endpoint string, pc *pluginv2.PluginContext, call func() error) error {
	start := time.Now()
	l := b.logger.with("endpoint", endpoint, "pluginId", pc.GetPluginId(),
		"pluginVersion", pc.GetPluginVersion())
	l.log(levelDebug, "Plugin Request Started")
	err := call()
	if err != nil {
		l.log(levelError, "Plugin Request Completed", "status", "error",
			"duration", time.Since(start).String(), "error", err.Error(), "statusSource", "plugin")
		return err
	}
	l.log(levelInfo, "Plugin Request Completed", "status", "ok",
		"duration", time.Since(start).String(), "statusSource", "plugin")
	return nil
}

var healthBody = []byte("{\"status\":\"ok\"}\n")

func (b *backend) CallResource(req *pluginv2.CallResourceRequest,
	stream pluginv2.Resource_CallResourceServer) error {
	return b.around("callResource", req.GetPluginContext(), func() error {
		if strings.TrimPrefix(req.GetPath(), "/") != "health" {
			return stream.Send(&pluginv2.CallResourceResponse{
				Code: 404,
				Headers: map[string]*pluginv2.StringList{
					"Content-Type": {Values: []string{"text/plain; charset=utf-8"}}},
				Body: []byte("404 page not found\n"),
			})
		}
		return stream.Send(&pluginv2.CallResourceResponse{
			Code: 200,
			Headers: map[string]*pluginv2.StringList{
				"Content-Type": {Values: []string{"application/json"}}},
			Body: healthBody,
		})
	})
}

func (b *backend) CheckHealth(ctx context.Context,
	req *pluginv2.CheckHealthRequest) (*pluginv2.CheckHealthResponse, error) {
	var resp *pluginv2.CheckHealthResponse
	err := b.around("checkHealth", req.GetPluginContext(), func() error {
		resp = &pluginv2.CheckHealthResponse{
			Status:  pluginv2.CheckHealthResponse_OK,
			Message: "Plugin is running",
		}
		return nil
	})
	return resp, err
}

// --- the framework's services ----------------------------------------------------------------

type controller struct {
	plugin.UnimplementedGRPCControllerServer
	once     sync.Once
	shutdown chan struct{} // closed by the first Shutdown
}

func (c *controller) Shutdown(context.Context, *plugin.Empty) (*plugin.Empty, error) {
	c.once.Do(func() { close(c.shutdown) })
	return &plugin.Empty{}, nil
}

// broker reads the host's broker stream until the host closes it or the server stops; this
// backend offers no brokered connections.
type broker struct {
	plugin.UnimplementedGRPCBrokerServer
	stopping <-chan struct{}
}

func (b *broker) StartStream(stream plugin.GRPCBroker_StartStreamServer) error {
	ended := make(chan error, 1)
	go func() {
		for {
			if _, err := stream.Recv(); err != nil {
				ended <- err
				return
			}
		}
	}()
	select {
	case err := <-ended:
		if errors.Is(err, io.EOF) {
			return nil
		}
		return err
	case <-b.stopping:
		return nil
	}
}

// stdio holds the host's stdio stream open; this backend writes nothing to its standard
// output or error after the handshake besides log lines, which go to standard error directly.
type stdio struct {
	plugin.UnimplementedGRPCStdioServer
	stopping <-chan struct{}
}

func (s *stdio) StreamStdio(_ *emptypb.Empty, stream plugin.GRPCStdio_StreamStdioServer) error {
	select {
	case <-stream.Context().Done():
	case <-s.stopping:
	}
	return nil
}

// --- start and stop --------------------------------------------------------------------------

func fail(format string, args ...interface{}) {
	fmt.Fprintf(os.Stderr, format+"\n", args...)
	os.Exit(1)
}

func socketPath() string {
	dir := os.Getenv("PLUGIN_UNIX_SOCKET_DIR")
	if dir == "" {
		dir = os.TempDir()
	}
	r := rand.New(rand.NewSource(time.Now().UnixNano() ^ int64(os.Getpid())))
	return filepath.Join(dir, fmt.Sprintf("plugin%d", r.Int63()))
}

func main() {
	if os.Getenv(cookieKey) != cookieValue {
		fail("This binary is a plugin. These are not meant to be executed directly.")
	}
	offered := strings.Split(os.Getenv("PLUGIN_PROTOCOL_VERSIONS"), ",")
	supported := false
	for _, v := range offered {
		supported = supported || strings.TrimSpace(v) == protocolVersion
	}
	if !supported {
		fail("no supported protocol version in PLUGIN_PROTOCOL_VERSIONS %q",
			os.Getenv("PLUGIN_PROTOCOL_VERSIONS"))
	}
	if os.Getenv("PLUGIN_CLIENT_CERT") != "" {
		fail("the Go peer serves without mutual TLS only")
	}
	// The host shares its process group with the plugin and stops it through the controller.
	signal.Ignore(syscall.SIGINT)

	path := socketPath()
	lis, err := net.Listen("unix", path)
	if err != nil {
		fail("listen on unix socket %s: %v", path, err)
	}
	defer os.Remove(path)

	stopping := make(chan struct{})
	ctl := &controller{shutdown: make(chan struct{})}
	srv := grpc.NewServer(grpc.MaxRecvMsgSize(16 << 20))
	hs := health.NewServer()
	hs.SetServingStatus("plugin", healthpb.HealthCheckResponse_SERVING)
	healthpb.RegisterHealthServer(srv, hs)
	plugin.RegisterGRPCControllerServer(srv, ctl)
	plugin.RegisterGRPCBrokerServer(srv, &broker{stopping: stopping})
	plugin.RegisterGRPCStdioServer(srv, &stdio{stopping: stopping})
	b := &backend{logger: newJSONLogger(os.Stderr, levelDebug)}
	pluginv2.RegisterResourceServer(srv, b)
	pluginv2.RegisterDiagnosticsServer(srv, b)

	served := make(chan error, 1)
	go func() { served <- srv.Serve(lis) }()
	fmt.Fprintf(os.Stdout, "1|%s|unix|%s|grpc|\n", protocolVersion, path)

	select {
	case <-ctl.shutdown:
	case err := <-served:
		if err != nil {
			fail("serve: %v", err)
		}
		return
	}
	// Lets the calls still running finish, ends the long streams, and gives up past the grace.
	hs.Shutdown()
	close(stopping)
	stopped := make(chan struct{})
	go func() {
		srv.GracefulStop()
		close(stopped)
	}()
	select {
	case <-stopped:
	case <-time.After(shutdownGrace):
		srv.Stop()
	}
}
