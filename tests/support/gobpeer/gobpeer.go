// gobpeer stands in for the peer metrics agent in tests. It uses only Go's
// standard library, so its encoding/gob is the reference for the agent's own.
//
//	gobpeer decode          QuerySample stream on stdin -> one JSON line each on stdout
//	gobpeer encode-vars     a fixed table of MetricAgentData as a stream on stdout
//	gobpeer encode-sample   a fixed QuerySample (twice) as a stream on stdout
//	gobpeer serve SOCKET    listens on the Unix socket; commands on stdin:
//	    send TYPE NAME VALUE   send a MetricAgentData on the current connection
//	    drop                   close the connection and stop listening
//	    listen                 listen again
//	    hostile huge|garbage   from now on, answer every new connection with a
//	                           message length of 2^40, or with bytes that are
//	                           no value stream, then close it; says "hostile"
//	    flood N NAME VALUE     send N server-variable messages at once
//	  and reports on stdout: "listening", "accepted", "closed", "sent", "hostile",
//	  "sample <json>" for each QuerySample received, "error <text>".
package main

import (
	"bufio"
	"encoding/gob"
	"encoding/json"
	"fmt"
	"io"
	"net"
	"os"
	"strconv"
	"strings"
	"sync"
)

type RuleResult struct {
	Id      string
	Message string
}

type ExplainError struct {
	Code    int
	CodeStr string
	Message string
}

type QuerySample struct {
	Query           uint64
	Database        string
	User            string
	Origin          string
	ApplicationName string
	Host            uint64
	Ts              uint32
	Latency         float64
	Text            []byte
	Truncated       bool
	SampleError     string
	SampleWarnings  uint32
	Plan            interface{}
	FailedRules     []RuleResult
	ExplainError    *ExplainError
	ConnectionId    string
	Internal        map[string][]byte
	TextEmptyReason string
}

type MetricAgentData struct {
	Type  uint8
	Name  string
	Value string
}

var out = bufio.NewWriter(os.Stdout)
var outMu sync.Mutex

func say(format string, args ...interface{}) {
	outMu.Lock()
	defer outMu.Unlock()
	fmt.Fprintf(out, format+"\n", args...)
	out.Flush()
}

func fail(err error) {
	fmt.Fprintln(os.Stderr, err)
	os.Exit(1)
}

func decode() {
	dec := gob.NewDecoder(os.Stdin)
	for {
		var s QuerySample
		if err := dec.Decode(&s); err == io.EOF {
			return
		} else if err != nil {
			fail(err)
		}
		b, err := json.Marshal(&s)
		if err != nil {
			fail(err)
		}
		say("%s", b)
	}
}

func varsTable() []MetricAgentData {
	return []MetricAgentData{
		{1, "log_min_duration_statement", "5"},
		{0, "dropped", "x"},
		{2, "server_version", "16.4 (Debian 16.4-1)"},
		{1, "application_name", ""},
		{255, "", "ünïcødé ✓"},
		{1, "long", strings.Repeat("v", 5000)},
	}
}

func encodeVars() {
	enc := gob.NewEncoder(out)
	for _, v := range varsTable() {
		if err := enc.Encode(&v); err != nil {
			fail(err)
		}
	}
	out.Flush()
}

func encodeSample() {
	enc := gob.NewEncoder(out)
	s := QuerySample{
		Query: 0xFEDCBA9876543210, Database: "db", User: "u", Origin: "127.0.0.1", ApplicationName: "psql",
		Host: 7, Ts: 1700000000, Latency: 1.5, Text: []byte("SELECT 1"), Truncated: true,
		SampleError: "e", SampleWarnings: 2,
		FailedRules:  []RuleResult{{Id: "r1", Message: "m"}, {Id: "r2"}},
		ExplainError: &ExplainError{Code: -3, CodeStr: "c", Message: "m"},
		ConnectionId: "42", Internal: map[string][]byte{"k": []byte("v")}, TextEmptyReason: "t",
	}
	for i := 0; i < 2; i++ {
		if err := enc.Encode(&s); err != nil {
			fail(err)
		}
	}
	out.Flush()
}

type server struct {
	path    string
	hostile string
	mu      sync.Mutex
	ln   net.Listener
	conn net.Conn
	enc  *gob.Encoder
	cond *sync.Cond
}

func (s *server) listen() {
	os.Remove(s.path)
	ln, err := net.Listen("unix", s.path)
	if err != nil {
		say("error %v", err)
		return
	}
	s.mu.Lock()
	s.ln = ln
	s.mu.Unlock()
	say("listening")
	go func() {
		for {
			c, err := ln.Accept()
			if err != nil {
				return
			}
			s.mu.Lock()
			if s.hostile != "" {
				mode := s.hostile
				s.mu.Unlock()
				say("accepted")
				go hostileAnswer(c, mode)
				continue
			}
			if s.conn != nil {
				s.conn.Close()
			}
			s.conn = c
			s.enc = gob.NewEncoder(c)
			s.cond.Broadcast()
			s.mu.Unlock()
			say("accepted")
			go s.read(c)
		}
	}()
}

func (s *server) read(c net.Conn) {
	dec := gob.NewDecoder(c)
	for {
		var q QuerySample
		if err := dec.Decode(&q); err != nil {
			if err != io.EOF && !strings.Contains(err.Error(), "use of closed") {
				say("error %v", err)
			}
			say("closed")
			return
		}
		b, _ := json.Marshal(&q)
		say("sample %s", b)
	}
}

// hostileAnswer writes what a broken or hostile peer would, then closes.
func hostileAnswer(c net.Conn, mode string) {
	switch mode {
	case "huge":
		// A gob message length (unsigned, big-endian after a negated byte
		// count) of 2^40.
		c.Write([]byte{0xFA, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00})
	default:
		c.Write([]byte("\x03\xff\xfe\xfd this is no value stream"))
	}
	c.Close()
}

func (s *server) flood(n int, v MetricAgentData) {
	s.mu.Lock()
	for s.enc == nil {
		s.cond.Wait()
	}
	var err error
	for i := 0; i < n && err == nil; i++ {
		err = s.enc.Encode(&v)
	}
	s.mu.Unlock()
	if err != nil {
		say("error %v", err)
		return
	}
	say("sent")
}

func (s *server) drop() {
	s.mu.Lock()
	if s.ln != nil {
		s.ln.Close()
		s.ln = nil
	}
	if s.conn != nil {
		s.conn.Close()
		s.conn = nil
		s.enc = nil
	}
	s.mu.Unlock()
	os.Remove(s.path)
	say("dropped")
}

func (s *server) send(v MetricAgentData) {
	s.mu.Lock()
	for s.enc == nil {
		s.cond.Wait()
	}
	err := s.enc.Encode(&v)
	s.mu.Unlock()
	if err != nil {
		say("error %v", err)
		return
	}
	say("sent")
}

func serve(path string) {
	s := &server{path: path}
	s.cond = sync.NewCond(&s.mu)
	s.listen()
	in := bufio.NewScanner(os.Stdin)
	for in.Scan() {
		f := strings.SplitN(in.Text(), " ", 4)
		switch f[0] {
		case "send":
			t, _ := strconv.Atoi(f[1])
			v := MetricAgentData{Type: uint8(t)}
			if len(f) > 2 {
				v.Name = f[2]
			}
			if len(f) > 3 {
				v.Value = f[3]
			}
			s.send(v)
		case "hostile":
			s.mu.Lock()
			s.hostile = f[1]
			s.mu.Unlock()
			say("hostile")
		case "flood":
			n, _ := strconv.Atoi(f[1])
			v := MetricAgentData{Type: 1}
			if len(f) > 2 {
				v.Name = f[2]
			}
			if len(f) > 3 {
				v.Value = f[3]
			}
			s.flood(n, v)
		case "drop":
			s.drop()
		case "listen":
			s.listen()
		}
	}
	s.drop()
}

func main() {
	if len(os.Args) < 2 {
		fail(fmt.Errorf("usage: gobpeer decode|encode-vars|encode-sample|serve SOCKET"))
	}
	switch os.Args[1] {
	case "decode":
		decode()
	case "encode-vars":
		encodeVars()
	case "encode-sample":
		encodeSample()
	case "serve":
		serve(os.Args[2])
	default:
		fail(fmt.Errorf("unknown mode %q", os.Args[1]))
	}
}
