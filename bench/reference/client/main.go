// A reference client end: it connects to the relay as the client, listens locally, and for
// each accepted connection opens a yamux stream, sends Open, waits for OpenAck and splices.
// It prints "listening HOST:PORT" once the relay has admitted it.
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
	session := flag.String("session-id", "", "session to join")
	token := flag.String("token", "bench-user-token", "token presented to the relay")
	target := flag.String("target", "", "HOST:PORT named in every Open")
	listen := flag.String("listen", "127.0.0.1:0", "local address to listen on")
	bufSize := flag.Int("buf", 8<<10, "copy buffer per direction of a connection, bytes")
	lifetime := flag.Duration("lifetime", 5*time.Minute, "exit after this long in any case")
	flag.Parse()
	wire.ExitAfter(*lifetime)
	host, portText, err := net.SplitHostPort(*target)
	if err != nil {
		log.Fatalf("--target: %v", err)
	}
	port, err := strconv.ParseUint(portText, 10, 16)
	if err != nil {
		log.Fatalf("--target: %v", err)
	}
	open := wire.Open{TargetHost: host, TargetPort: uint16(port), Protocol: "tcp"}

	sess, control, err := wire.Dial(*relayURL, "client", *session, *token)
	if err != nil {
		log.Fatal(err)
	}
	ln, err := net.Listen("tcp", *listen)
	if err != nil {
		log.Fatal(err)
	}
	defer control.Close() // held open for the session's life, as our client end does
	go func() {
		<-sess.CloseChan()
		log.Fatal("relay connection ended")
	}()
	fmt.Printf("listening %s\n", ln.Addr())
	for {
		c, err := ln.Accept()
		if err != nil {
			log.Fatal(err)
		}
		go forward(c.(*net.TCPConn), sess, open, *bufSize)
	}
}

// forward carries one local connection as one stream.
func forward(c *net.TCPConn, sess *yamux.Session, open wire.Open, bufSize int) {
	s, err := sess.OpenStream()
	if err != nil {
		c.Close()
		return
	}
	var ack wire.OpenAck
	err = wire.WriteMsg(s, open)
	if err == nil {
		err = wire.ReadMsg(s, &ack)
	}
	if err != nil || !ack.OK {
		log.Printf("open failed: %v %s", err, ack.Reason)
		s.Close()
		c.Close()
		return
	}
	wire.Splice(c, wire.Stream{ReadWriteCloser: s}, bufSize)
}
