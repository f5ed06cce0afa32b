package wire

import (
	"bytes"
	"encoding/binary"
	"fmt"
	"io"

	"github.com/vmihailenco/msgpack/v5"
)

// MaxMessageLen is the largest control-message body, inclusive.
const MaxMessageLen = 65536

type Hello struct {
	Version   uint8  `msgpack:"version"`
	Role      string `msgpack:"role"`
	SessionID string `msgpack:"session_id"`
	Token     string `msgpack:"token"`
}

type HelloAck struct {
	OK        bool   `msgpack:"ok"`
	Reason    string `msgpack:"reason,omitempty"`
	SessionID string `msgpack:"session_id,omitempty"`
}

type Open struct {
	TargetHost string `msgpack:"target_host"`
	TargetPort uint16 `msgpack:"target_port"`
	Protocol   string `msgpack:"protocol"`
	Source     string `msgpack:"source,omitempty"`
}

type OpenAck struct {
	OK     bool   `msgpack:"ok"`
	Reason string `msgpack:"reason,omitempty"`
}

// WriteMsg writes one frame, a 4-byte big-endian length and the MessagePack map, in one write
// so that it leaves as one yamux data frame.
func WriteMsg(w io.Writer, m interface{}) error {
	var body bytes.Buffer
	enc := msgpack.NewEncoder(&body)
	enc.UseCompactInts(true) // the shortest integer forms, as our own ends write them
	if err := enc.Encode(m); err != nil {
		return err
	}
	if body.Len() > MaxMessageLen {
		return fmt.Errorf("message too large: %d bytes", body.Len())
	}
	frame := make([]byte, 4, 4+body.Len())
	binary.BigEndian.PutUint32(frame, uint32(body.Len()))
	_, err := w.Write(append(frame, body.Bytes()...))
	return err
}

// ReadMsg reads one frame into m.
func ReadMsg(r io.Reader, m interface{}) error {
	var head [4]byte
	if _, err := io.ReadFull(r, head[:]); err != nil {
		return err
	}
	n := binary.BigEndian.Uint32(head[:])
	if n > MaxMessageLen {
		return fmt.Errorf("message too large: %d bytes", n)
	}
	body := make([]byte, n)
	if _, err := io.ReadFull(r, body); err != nil {
		return err
	}
	return msgpack.Unmarshal(body, m)
}
