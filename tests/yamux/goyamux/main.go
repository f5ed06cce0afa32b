// A yamux peer built from the reference implementation, for the interop tests and the
// benchmark. It serves one TCP connection on loopback in the server role; the first byte of
// every stream the client opens says what to do with it.
package main

import (
	"encoding/binary"
	"flag"
	"fmt"
	"io"
	"net"
	"os"
	"sync"
	"time"

	"github.com/hashicorp/yamux"
)

func config() *yamux.Config {
	c := yamux.DefaultConfig()
	c.LogOutput = io.Discard
	c.EnableKeepAlive = false
	return c
}

func main() {
	mode := flag.String("mode", "echo", "echo | refuse | relay | bench")
	lifetime := flag.Duration("lifetime", 120*time.Second, "exit after this long in any case")
	total := flag.Int64("bytes", 1<<30, "bench: bytes to push")
	streams := flag.Int("streams", 1, "bench: parallel streams")
	flag.Parse()
	go func() {
		time.Sleep(*lifetime)
		os.Exit(3)
	}()
	if *mode == "bench" {
		bench(*total, *streams)
		return
	}
	serve(*mode)
}

func serve(mode string) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	fmt.Printf("PORT %d\n", ln.Addr().(*net.TCPAddr).Port)
	conn, err := ln.Accept()
	ln.Close()
	if err != nil {
		os.Exit(1)
	}
	var transport io.ReadWriteCloser = conn
	if mode == "relay" {
		// The client's pings never reach the session, so they are never answered.
		inner, outer := net.Pipe()
		go func() {
			dropPings(conn, outer)
			outer.Close()
		}()
		go func() {
			io.Copy(conn, outer)
			conn.Close()
		}()
		transport = inner
	}
	cfg := config()
	if mode == "refuse" {
		cfg.AcceptBacklog = 1 // and nothing is accepted: the second stream is reset
	}
	sess, err := yamux.Server(transport, cfg)
	if err != nil {
		os.Exit(1)
	}
	if mode != "refuse" {
		go func() {
			for {
				s, err := sess.AcceptStream()
				if err != nil {
					return
				}
				go handle(sess, s)
			}
		}()
	}
	<-sess.CloseChan()
}

func dropPings(src io.Reader, dst io.Writer) {
	hdr := make([]byte, 12)
	for {
		if _, err := io.ReadFull(src, hdr); err != nil {
			return
		}
		if hdr[1] == 2 {
			continue
		}
		if _, err := dst.Write(hdr); err != nil {
			return
		}
		if hdr[1] == 0 {
			if _, err := io.CopyN(dst, src, int64(binary.BigEndian.Uint32(hdr[8:12]))); err != nil {
				return
			}
		}
	}
}

func handle(sess *yamux.Session, s *yamux.Stream) {
	defer s.Close()
	cmd := make([]byte, 1)
	for {
		if _, err := io.ReadFull(s, cmd); err != nil {
			return
		}
		if cmd[0] != '.' {
			break
		}
		s.Write(cmd) // a no-op that shows the stream is established
	}
	switch cmd[0] {
	case 'e': // echo until our end of stream
		io.Copy(s, s)
	case 'd': // discard, then report the count
		n, _ := io.Copy(io.Discard, s)
		fmt.Fprintf(s, "%d", n)
	case 'h': // write after the client's half-close
		n, _ := io.Copy(io.Discard, s)
		fmt.Fprintf(s, "after your FIN: %d", n)
	case 'o': // open streams toward the client
		if _, err := io.ReadFull(s, cmd); err != nil {
			return
		}
		for i := 0; i < int(cmd[0]); i++ {
			o, err := sess.OpenStream()
			if err != nil {
				return
			}
			fmt.Fprintf(o, "go stream %d", o.StreamID())
			o.Close()
		}
		fmt.Fprintf(s, "opened %d", cmd[0])
	case 'g': // GoAway from our side
		sess.GoAway()
	case 'W': // did the client's GoAway arrive? then answer it
		if _, err := sess.OpenStream(); err == yamux.ErrRemoteGoAway {
			fmt.Fprint(s, "goaway seen")
		} else {
			fmt.Fprint(s, "no goaway")
		}
		s.Close()
		sess.GoAway()
	}
}

// Go to Go over loopback TCP: the figure our own implementation is compared with.
func bench(total int64, streams int) {
	ln, err := net.Listen("tcp", "127.0.0.1:0")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	var received sync.WaitGroup
	received.Add(streams)
	go func() {
		conn, err := ln.Accept()
		if err != nil {
			os.Exit(1)
		}
		sess, _ := yamux.Server(conn, config())
		for {
			s, err := sess.AcceptStream()
			if err != nil {
				return
			}
			go func() {
				io.Copy(io.Discard, s)
				received.Done()
			}()
		}
	}()
	conn, err := net.Dial("tcp", ln.Addr().String())
	if err != nil {
		os.Exit(1)
	}
	sess, _ := yamux.Client(conn, config())
	per := total / int64(streams)
	buf := make([]byte, 64*1024)
	start := time.Now()
	for i := 0; i < streams; i++ {
		s, err := sess.OpenStream()
		if err != nil {
			os.Exit(1)
		}
		go func() {
			for left := per; left > 0; {
				n := int64(len(buf))
				if left < n {
					n = left
				}
				if _, err := s.Write(buf[:n]); err != nil {
					os.Exit(1)
				}
				left -= n
			}
			s.Close()
		}()
	}
	received.Wait()
	secs := time.Since(start).Seconds()
	fmt.Printf("go-to-go streams=%d bytes=%d seconds=%.3f MB/s=%.1f\n", streams, per*int64(streams),
		secs, float64(per*int64(streams))/secs/1e6)
}
