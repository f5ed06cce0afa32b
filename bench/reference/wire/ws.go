// Package wire is what the reference relay and ends share: yamux over a WebSocket, the framed
// MessagePack control messages and the byte splice.
package wire

import (
	"encoding/binary"
	"io"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

// WSBufferSize is the WebSocket read and write buffer: a 32 KiB yamux frame fits one.
const WSBufferSize = 64 << 10

// Conn is the byte stream a yamux session runs on: Binary message payloads read as one stream,
// and each write sent once it completes whole yamux frames.
type Conn struct {
	ws   *websocket.Conn
	r    io.Reader
	out  []byte
	done int // bytes of out that form whole frames
}

func NewConn(ws *websocket.Conn) *Conn { return &Conn{ws: ws} }

func (c *Conn) Read(p []byte) (int, error) {
	for {
		if c.r != nil {
			n, err := c.r.Read(p)
			if err == io.EOF {
				c.r = nil
				err = nil
			}
			if n > 0 || err != nil {
				return n, err
			}
			continue
		}
		kind, r, err := c.ws.NextReader()
		if err != nil {
			// A Close or a dropped connection both end the session quietly.
			return 0, io.EOF
		}
		if kind == websocket.BinaryMessage {
			c.r = r
		}
	}
}

// Write is called by the session's one send loop: the 12-byte header and then the body of a
// data frame come as two writes, so they are gathered into one message.
func (c *Conn) Write(p []byte) (int, error) {
	c.out = append(c.out, p...)
	for len(c.out)-c.done >= 12 {
		h := c.out[c.done:]
		size := 12
		if h[1] == 0 { // a data frame; other types carry no body
			size += int(binary.BigEndian.Uint32(h[8:12]))
		}
		if len(h) < size {
			break
		}
		c.done += size
	}
	if c.done < len(c.out) {
		return len(p), nil
	}
	err := c.ws.WriteMessage(websocket.BinaryMessage, c.out)
	c.out, c.done = c.out[:0], 0
	if err != nil {
		return 0, err
	}
	return len(p), nil
}

func (c *Conn) Close() error { return c.ws.Close() }

// Config is the yamux configuration of every reference program; keepAlive is off on the relay,
// which only answers the ends' pings.
func Config(keepAlive bool) *yamux.Config {
	c := yamux.DefaultConfig()
	c.EnableKeepAlive = keepAlive
	c.KeepAliveInterval = 30 * time.Second
	return c
}
