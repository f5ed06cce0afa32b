package wire

import (
	"io"
	"sync"
)

// HalfCloser is a byte stream whose sending half can be ended alone: a yamux stream's Close
// sends FIN, a TCP connection's CloseWrite sends its FIN.
type HalfCloser interface {
	io.ReadWriter
	CloseWrite() error
	Close() error
}

// Splice copies both ways with one buffer of bufSize per direction until both directions end.
// When one direction's source ends, the other side's sending half is closed and the other
// direction runs to its own end. This yamux ends its own reads once it has sent FIN, so
// nothing may wait on a read after its own half-close; an error closes both sides at once.
func Splice(a, b HalfCloser, bufSize int) {
	var wg sync.WaitGroup
	pipe := func(dst, src HalfCloser) {
		defer wg.Done()
		// Plain Reader and Writer, so io.CopyBuffer uses this buffer and not a ReadFrom of
		// its own (a TCP connection's would bring a 32 KiB one).
		_, err := io.CopyBuffer(struct{ io.Writer }{dst}, struct{ io.Reader }{src}, make([]byte, bufSize))
		if err != nil {
			a.Close()
			b.Close()
			return
		}
		dst.CloseWrite()
	}
	wg.Add(2)
	go pipe(b, a)
	go pipe(a, b)
	wg.Wait()
	a.Close()
	b.Close()
}

// Stream gives a yamux stream the HalfCloser shape: its Close is the FIN of its sending half.
type Stream struct{ io.ReadWriteCloser }

func (s Stream) CloseWrite() error { return s.ReadWriteCloser.Close() }
