// A TLS peer built on Go's crypto/tls for the transport tests: a server that echoes or plays a
// fault on one connection, or a client that sends bytes to our server and checks the echo.
//
//	gotls -cert c.pem -key k.pem [-max 1.2] -mode echo|close|cut|garbage-text|garbage-record|stall
//	gotls -connect 127.0.0.1:PORT -ca ca.pem -name localhost -size N
//
// The server prints "listening ADDR" once it accepts; "go" on standard input lets a stalled
// server start reading.
package main

import (
	"bufio"
	"bytes"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"time"
)

var versions = map[string]uint16{
	"1.0": tls.VersionTLS10, "1.1": tls.VersionTLS11, "1.2": tls.VersionTLS12, "1.3": tls.VersionTLS13,
}

// cutConn passes the first half of the next write once armed, then cuts the TCP connection:
// a record that ends in the middle.
type cutConn struct {
	net.Conn
	armed bool
}

func (c *cutConn) Write(b []byte) (int, error) {
	if !c.armed {
		return c.Conn.Write(b)
	}
	c.Conn.Write(b[:len(b)/2])
	c.Conn.Close()
	return len(b), nil
}

func fail(format string, args ...any) {
	fmt.Fprintf(os.Stderr, "gotls: "+format+"\n", args...)
	os.Exit(1)
}

func serve(cert, key, min, max, mode string) {
	pair, err := tls.LoadX509KeyPair(cert, key)
	if err != nil {
		fail("%v", err)
	}
	cfg := &tls.Config{Certificates: []tls.Certificate{pair}, MinVersion: versions[min], MaxVersion: versions[max]}
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fail("%v", err)
	}
	fmt.Printf("listening %s\n", ln.Addr())
	raw, err := ln.Accept()
	if err != nil {
		fail("%v", err)
	}
	ln.Close()
	cut := &cutConn{Conn: raw}
	conn := tls.Server(cut, cfg)
	conn.SetDeadline(time.Now().Add(60 * time.Second))
	if err := conn.Handshake(); err != nil {
		fmt.Fprintf(os.Stderr, "gotls: handshake: %v\n", err)
		raw.Close()
		return
	}
	switch mode {
	case "echo":
		io.Copy(conn, conn)
		conn.CloseWrite()
		io.Copy(io.Discard, conn)
		conn.Close()
	case "close":
		conn.Write([]byte("bye"))
		conn.CloseWrite()
		io.Copy(io.Discard, conn)
		raw.Close()
	case "cut":
		conn.Write([]byte("before the cut"))
		cut.armed = true
		conn.Write(bytes.Repeat([]byte("x"), 1000))
	case "garbage-text", "garbage-record":
		conn.Write([]byte("hello"))
		junk := []byte("this is not TLS at all\r\n")
		if mode == "garbage-record" {
			// An application-data record of the right shape whose tag cannot be right.
			junk = make([]byte, 5+64)
			rand.Read(junk[5:])
			copy(junk, []byte{23, 3, 3, 0, 64})
		}
		raw.Write(junk)
		io.Copy(io.Discard, raw)
		raw.Close()
	case "stall":
		bufio.NewReader(os.Stdin).ReadString('\n')
		io.Copy(conn, conn)
		conn.CloseWrite()
		conn.Close()
	default:
		fail("unknown mode %q", mode)
	}
}

func pattern(n int) []byte {
	b := make([]byte, n)
	for i := range b {
		b[i] = byte(i*7 + i/251)
	}
	return b
}

func dial(addr, caFile, name string, size int) {
	pem, err := os.ReadFile(caFile)
	if err != nil {
		fail("%v", err)
	}
	roots := x509.NewCertPool()
	roots.AppendCertsFromPEM(pem)
	conn, err := tls.Dial("tcp", addr, &tls.Config{RootCAs: roots, ServerName: name})
	if err != nil {
		fail("dial: %v", err)
	}
	conn.SetDeadline(time.Now().Add(60 * time.Second))
	want := pattern(size)
	go func() {
		conn.Write(want)
		conn.CloseWrite()
	}()
	got, err := io.ReadAll(conn)
	if err != nil {
		fail("read: %v", err)
	}
	if !bytes.Equal(got, want) {
		fail("echo differs: %d bytes back of %d", len(got), len(want))
	}
	fmt.Printf("ok %d %x\n", len(got), conn.ConnectionState().Version)
}

func main() {
	cert := flag.String("cert", "", "server certificate (PEM)")
	key := flag.String("key", "", "server key (PEM)")
	min := flag.String("min", "1.0", "lowest TLS version")
	max := flag.String("max", "1.3", "highest TLS version")
	mode := flag.String("mode", "echo", "what the server does after the handshake")
	connect := flag.String("connect", "", "be a client of this address")
	ca := flag.String("ca", "", "client: the CA to trust (PEM)")
	name := flag.String("name", "localhost", "client: the server name")
	size := flag.Int("size", 1<<20, "client: bytes to send and expect back")
	flag.Parse()
	if *connect != "" {
		dial(*connect, *ca, *name, *size)
		return
	}
	serve(*cert, *key, *min, *max, *mode)
}
