package wire

import (
	"fmt"
	"strings"
	"time"

	"github.com/gorilla/websocket"
	"github.com/hashicorp/yamux"
)

// A wss:// URL is checked against the system's roots: crypto/x509 reads SSL_CERT_FILE first,
// which is how the benchmark makes its test CA trusted.
var dialer = websocket.Dialer{
	ReadBufferSize:   WSBufferSize,
	WriteBufferSize:  WSBufferSize,
	HandshakeTimeout: 20 * time.Second,
}

// Dial connects to the relay as role, runs a yamux client session over the WebSocket and
// exchanges Hello and HelloAck on its first stream, which it returns kept open. A refusal the
// relay means as "not yet" is retried for 20 seconds, as our client end does.
func Dial(url, role, session, token string) (*yamux.Session, *yamux.Stream, error) {
	deadline := time.Now().Add(20 * time.Second)
	for {
		sess, control, err := dialOnce(url, role, session, token)
		if err == nil || time.Now().After(deadline) ||
			!(strings.Contains(err.Error(), "unknown session") || strings.Contains(err.Error(), "not connected")) {
			return sess, control, err
		}
		time.Sleep(500 * time.Millisecond)
	}
}

func dialOnce(url, role, session, token string) (*yamux.Session, *yamux.Stream, error) {
	ws, _, err := dialer.Dial(url, nil)
	if err != nil {
		return nil, nil, fmt.Errorf("websocket: %w", err)
	}
	sess, err := yamux.Client(NewConn(ws), Config(true))
	if err != nil {
		ws.Close()
		return nil, nil, err
	}
	control, err := sess.OpenStream()
	if err == nil {
		err = WriteMsg(control, Hello{Version: 1, Role: role, SessionID: session, Token: token})
	}
	var ack HelloAck
	if err == nil {
		err = ReadMsg(control, &ack)
	}
	if err == nil && !ack.OK {
		err = fmt.Errorf("relay refused: %s", ack.Reason)
	}
	if err != nil {
		sess.Close()
		return nil, nil, err
	}
	return sess, control, nil
}
