// A reference device end: it connects to the relay as the device, accepts the streams the relay
// opens, reads each Open, connects the target, writes OpenAck and splices. It prints
// "admitted" once the relay has admitted it.
package main

import (
	"flag"
	"fmt"
	"log"
	"net"
	"strconv"
	"time"

	"github.com/hashicorp/yamux"

	"../wire"
)

func main() {
	relayURL := flag.String("relay-url", "", "the relay's WebSocket URL, ws:// or wss://")
	session := flag.String("session-id", "", "session to serve")
	token := flag.String("token", "bench-device-token", "token presented to the relay")
	target := flag.String("target", "", "HOST:PORT, the one target this session may reach")
	bufSize := flag.Int("buf", 8<<10, "copy buffer per direction of a stream, bytes")
	lifetime := flag.Duration("lifetime", 5*time.Minute, "exit after this long in any case")
	flag.Parse()
	wire.ExitAfter(*lifetime)
	if _, _, err := net.SplitHostPort(*target); err != nil {
		log.Fatalf("--target: %v", err)
	}
	sess, control, err := wire.Dial(*relayURL, "device", *session, *token)
	if err != nil {
		log.Fatal(err)
	}
	defer control.Close()
	fmt.Println("admitted")
	for {
		s, err := sess.AcceptStream()
		if err != nil {
			log.Fatal("relay connection ended: ", err)
		}
		go serve(s, *target, *bufSize)
	}
}

// serve answers one stream's Open and splices it to the target.
func serve(s *yamux.Stream, target string, bufSize int) {
	var open wire.Open
	if err := wire.ReadMsg(s, &open); err != nil {
		s.Close()
		return
	}
	if net.JoinHostPort(open.TargetHost, strconv.Itoa(int(open.TargetPort))) != target || open.Protocol != "tcp" {
		wire.WriteMsg(s, wire.OpenAck{Reason: "target not permitted for this session"})
		s.Close()
		return
	}
	c, err := net.DialTimeout("tcp", target, 10*time.Second)
	if err != nil {
		wire.WriteMsg(s, wire.OpenAck{Reason: "connect " + target + ": io: " + err.Error()})
		s.Close()
		return
	}
	if err := wire.WriteMsg(s, wire.OpenAck{OK: true}); err != nil {
		c.Close()
		s.Close()
		return
	}
	wire.Splice(wire.Stream{ReadWriteCloser: s}, c.(*net.TCPConn), bufSize)
}
