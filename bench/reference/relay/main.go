// A reference relay built only from Debian's hashicorp yamux and gorilla WebSocket: it admits a
// session's client end and device end (any path, any token), runs a yamux server session on
// each, and for every stream the client end opens, opens one toward the device end and splices
// the two. It prints "listening HOST:PORT" when ready (then "listening tls HOST:PORT" for its
// TLS listener, given -tls-cert and -tls-key) and "admitted ROLE SESSION" per end, followed on
// TLS by "tls ROLE VERSION CIPHER".
package main

import (
	"crypto/tls"
	"flag"
	"fmt"
	"log"
	"net"
	"net/http"
	"sync"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"

	"../wire"
)

var (
	bufSize  = flag.Int("buf", 32<<10, "copy buffer per direction of a spliced stream, bytes")
	mu       sync.Mutex
	devices  = map[string]*yamux.Session{} // the newest admitted device end of each session
	upgrader = websocket.Upgrader{
		ReadBufferSize:  wire.WSBufferSize,
		WriteBufferSize: wire.WSBufferSize,
		CheckOrigin:     func(*http.Request) bool { return true },
	}
)

func main() {
	listen := flag.String("listen", "127.0.0.1:0", "address to listen on")
	tlsListen := flag.String("tls-listen", "127.0.0.1:0", "TLS address, used with -tls-cert")
	tlsCert := flag.String("tls-cert", "", "PEM certificate chain for the TLS listener")
	tlsKey := flag.String("tls-key", "", "PEM private key for the TLS listener")
	lifetime := flag.Duration("lifetime", 5*time.Minute, "exit after this long in any case")
	flag.Parse()
	wire.ExitAfter(*lifetime)
	if (*tlsCert == "") != (*tlsKey == "") {
		log.Fatal("-tls-cert and -tls-key go together")
	}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	fmt.Printf("listening %s\n", ln.Addr())
	if *tlsCert != "" {
		cert, err := tls.LoadX509KeyPair(*tlsCert, *tlsKey)
		if err != nil {
			log.Fatal(err)
		}
		// crypto/tls's defaults otherwise, as a Go server on the internet would run.
		conf := &tls.Config{Certificates: []tls.Certificate{cert}, MinVersion: tls.VersionTLS12}
		secure, err := tls.Listen("tcp", *tlsListen, conf)
		if err != nil {
			log.Fatal(err)
		}
		fmt.Printf("listening tls %s\n", secure.Addr())
		go func() { log.Fatal(http.Serve(secure, http.HandlerFunc(serve))) }()
	}
	log.Fatal(http.Serve(ln, http.HandlerFunc(serve)))
}

// Go 1.19's crypto/tls has no name function for versions.
var tlsVersions = map[uint16]string{tls.VersionTLS12: "TLSv1.2", tls.VersionTLS13: "TLSv1.3"}

func serve(w http.ResponseWriter, r *http.Request) {
	ws, err := upgrader.Upgrade(w, r, nil)
	if err != nil {
		return // the upgrader has answered
	}
	sess, err := yamux.Server(wire.NewConn(ws), wire.Config(false))
	if err != nil {
		ws.Close()
		return
	}
	defer sess.Close()
	control, err := sess.AcceptStream()
	if err != nil {
		return
	}
	var hello wire.Hello
	if err := wire.ReadMsg(control, &hello); err != nil {
		log.Printf("bad Hello: %v", err)
		return
	}
	ack := wire.HelloAck{OK: true, SessionID: hello.SessionID}
	mu.Lock()
	switch {
	case hello.Role == "device":
		devices[hello.SessionID] = sess
	case hello.Role != "client":
		ack = wire.HelloAck{Reason: "unknown role " + hello.Role}
	case devices[hello.SessionID] == nil:
		ack = wire.HelloAck{Reason: "not connected"} // the client end retries this one
	}
	mu.Unlock()
	if err := wire.WriteMsg(control, ack); err != nil || !ack.OK {
		time.Sleep(300 * time.Millisecond) // let the refusal leave before the session ends
		return
	}
	fmt.Printf("admitted %s %s\n", hello.Role, hello.SessionID)
	if r.TLS != nil {
		fmt.Printf("tls %s %s %s\n", hello.Role, tlsVersions[r.TLS.Version], tls.CipherSuiteName(r.TLS.CipherSuite))
	}
	if hello.Role == "device" {
		<-sess.CloseChan()
		mu.Lock()
		if devices[hello.SessionID] == sess {
			delete(devices, hello.SessionID)
		}
		mu.Unlock()
		return
	}
	for {
		s, err := sess.AcceptStream()
		if err != nil {
			return
		}
		go pass(s, hello.SessionID)
	}
}

// pass opens a stream to the session's device end and splices the client's stream to it.
func pass(s *yamux.Stream, session string) {
	mu.Lock()
	device := devices[session]
	mu.Unlock()
	if device == nil {
		s.Close()
		return
	}
	d, err := device.OpenStream()
	if err != nil {
		s.Close()
		return
	}
	wire.Splice(wire.Stream{ReadWriteCloser: s}, wire.Stream{ReadWriteCloser: d}, *bufSize)
}
