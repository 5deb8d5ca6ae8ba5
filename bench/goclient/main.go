// The Go client of the load driver: drives closed-loop calls at one server over one grpc-go
// connection, as the host (a Go program) does, so that the throughput figures do not depend on
// what the C++ client library costs per call. `inflight` goroutines each call, check the answer
// and call again; the completions after the warm-up are counted over the measured window.
//
//	go_client --address /tmp/x/plugin.sock --server-pid 1234 --method callResource
//	          --request req.bin --inflight 64 --warmup-ms 300 --duration-ms 1500
//
// The request is the serialized CheckHealthRequest or CallResourceRequest that the C++ driver
// sends too. On success it prints one JSON line:
//
//	{"calls":N,"seconds":S,"client_cpu_s":C,"server_cpu_s":V}
//
// "calls" were completed within the measured window of "seconds"; the CPU times are those
// spent by this client and by the server process (from /proc) in that window. Any failed call
// or wrong answer prints the error and exits 1.
package main

import (
	"bytes"
	"context"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
	"sync/atomic"
	"syscall"
	"time"

	"google.golang.org/grpc"
	"google.golang.org/protobuf/proto"

	"stridewell/genproto/pluginv2"
)

var healthBody = []byte("{\"status\":\"ok\"}\n")

// caller makes one call and checks its answer.
type caller func(ctx context.Context) error

func checkHealthCaller(conn *grpc.ClientConn, raw []byte) (caller, error) {
	req := &pluginv2.CheckHealthRequest{}
	if err := proto.Unmarshal(raw, req); err != nil {
		return nil, fmt.Errorf("decode the CheckHealth request: %w", err)
	}
	client := pluginv2.NewDiagnosticsClient(conn)
	return func(ctx context.Context) error {
		resp, err := client.CheckHealth(ctx, req)
		if err != nil {
			return err
		}
		if resp.GetStatus() != pluginv2.CheckHealthResponse_OK {
			return fmt.Errorf("health status %v", resp.GetStatus())
		}
		return nil
	}, nil
}

func callResourceCaller(conn *grpc.ClientConn, raw []byte) (caller, error) {
	req := &pluginv2.CallResourceRequest{}
	if err := proto.Unmarshal(raw, req); err != nil {
		return nil, fmt.Errorf("decode the CallResource request: %w", err)
	}
	client := pluginv2.NewResourceClient(conn)
	return func(ctx context.Context) error {
		stream, err := client.CallResource(ctx, req)
		if err != nil {
			return err
		}
		var code int32
		var body []byte
		messages := 0
		for {
			resp, err := stream.Recv()
			if errors.Is(err, io.EOF) {
				break
			}
			if err != nil {
				return err
			}
			if messages == 0 {
				code = resp.GetCode()
			}
			messages++
			body = append(body, resp.GetBody()...)
		}
		if messages == 0 || code != 200 || !bytes.Equal(body, healthBody) {
			return fmt.Errorf("unexpected answer: code %d body %q", code, body)
		}
		return nil
	}, nil
}

func cpuSeconds() float64 {
	var ru syscall.Rusage
	if err := syscall.Getrusage(syscall.RUSAGE_SELF, &ru); err != nil {
		return 0
	}
	tv := func(t syscall.Timeval) float64 { return float64(t.Sec) + float64(t.Usec)/1e6 }
	return tv(ru.Utime) + tv(ru.Stime)
}

// processCPUSeconds reads the user and system time of a process from /proc/<pid>/stat; the
// command name may hold spaces and parentheses, so fields are counted after the last ')'.
func processCPUSeconds(pid int) (float64, error) {
	raw, err := os.ReadFile(fmt.Sprintf("/proc/%d/stat", pid))
	if err != nil {
		return 0, err
	}
	end := bytes.LastIndexByte(raw, ')')
	if end < 0 {
		return 0, fmt.Errorf("cannot read /proc/%d/stat", pid)
	}
	// After the name: state (field 3), ..., utime (14), stime (15).
	fields := strings.Fields(string(raw[end+1:]))
	if len(fields) < 13 {
		return 0, fmt.Errorf("cannot read /proc/%d/stat", pid)
	}
	utime, err1 := strconv.ParseUint(fields[11], 10, 64)
	stime, err2 := strconv.ParseUint(fields[12], 10, 64)
	if err1 != nil || err2 != nil {
		return 0, fmt.Errorf("cannot read /proc/%d/stat", pid)
	}
	// The kernel's USER_HZ, which is 100 on every Linux the benchmark runs on.
	return float64(utime+stime) / 100, nil
}

func run() error {
	address := flag.String("address", "", "the server's Unix socket path")
	serverPid := flag.Int("server-pid", 0, "the server's process, for its CPU time")
	method := flag.String("method", "callResource", "callResource or checkHealth")
	requestFile := flag.String("request", "", "the serialized request")
	inflight := flag.Int("inflight", 1, "calls kept running")
	warmupMs := flag.Int("warmup-ms", 300, "warm-up before the measured window")
	durationMs := flag.Int("duration-ms", 1500, "the measured window")
	timeoutMs := flag.Int("call-timeout-ms", 5000, "the deadline of each call")
	flag.Parse()
	if *address == "" || *serverPid <= 0 || *requestFile == "" || *inflight <= 0 ||
		*durationMs <= 0 {
		return errors.New(
			"--address, --server-pid, --request, --inflight > 0 and --duration-ms > 0 are needed")
	}
	raw, err := os.ReadFile(*requestFile)
	if err != nil {
		return err
	}

	dialCtx, cancelDial := context.WithTimeout(context.Background(), 5*time.Second)
	defer cancelDial()
	conn, err := grpc.DialContext(dialCtx, "unix:"+*address, grpc.WithInsecure(), grpc.WithBlock(),
		grpc.WithContextDialer(func(ctx context.Context, _ string) (net.Conn, error) {
			var d net.Dialer
			return d.DialContext(ctx, "unix", *address)
		}))
	if err != nil {
		return fmt.Errorf("dial %s: %w", *address, err)
	}
	defer conn.Close()

	var call caller
	switch *method {
	case "callResource":
		call, err = callResourceCaller(conn, raw)
	case "checkHealth":
		call, err = checkHealthCaller(conn, raw)
	default:
		err = fmt.Errorf("unknown method %q", *method)
	}
	if err != nil {
		return err
	}

	// measuring is set inside the measured window; completions are counted only then.
	var measuring, stop atomic.Bool
	var measured atomic.Uint64
	var failure atomic.Value
	var wg sync.WaitGroup
	timeout := time.Duration(*timeoutMs) * time.Millisecond
	for i := 0; i < *inflight; i++ {
		wg.Add(1)
		go func() {
			defer wg.Done()
			for !stop.Load() {
				ctx, cancel := context.WithTimeout(context.Background(), timeout)
				err := call(ctx)
				cancel()
				if err != nil {
					failure.CompareAndSwap(nil, err.Error())
					stop.Store(true)
					return
				}
				if measuring.Load() {
					measured.Add(1)
				}
			}
		}()
	}
	time.Sleep(time.Duration(*warmupMs) * time.Millisecond)
	cpu0 := cpuSeconds()
	server0, err := processCPUSeconds(*serverPid)
	if err != nil {
		stop.Store(true)
		wg.Wait()
		return err
	}
	start := time.Now()
	measuring.Store(true)
	time.Sleep(time.Duration(*durationMs) * time.Millisecond)
	measuring.Store(false)
	seconds := time.Since(start).Seconds()
	calls := measured.Load()
	cpu := cpuSeconds() - cpu0
	server1, serverErr := processCPUSeconds(*serverPid)
	stop.Store(true)
	wg.Wait()
	if f := failure.Load(); f != nil {
		return errors.New(f.(string))
	}
	if serverErr != nil {
		return serverErr
	}
	out, err := json.Marshal(map[string]interface{}{
		"calls": calls, "seconds": seconds, "client_cpu_s": cpu,
		"server_cpu_s": server1 - server0})
	if err != nil {
		return err
	}
	fmt.Println(string(out))
	return nil
}

func main() {
	if err := run(); err != nil {
		fmt.Fprintf(os.Stderr, "go_client: %v\n", err)
		os.Exit(1)
	}
}
