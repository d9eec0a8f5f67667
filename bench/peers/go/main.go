// A peer measured beside the service by bench/run: a small Go service on
// net/http and database/sql with prepared statements, answering the routes
// of the health, get, list and update scenarios the way the service does
// (the same bodies and CORS headers; no entity tags, no caching of the
// list). It is a yardstick for the benchmark, not part of the product.
//
//	GO111MODULE=off GOPATH=/usr/share/gocode go build -o bench/out/gopeer ./bench/peers/go
//	gopeer -listen 127.0.0.1:PORT -dsn 'root:pw@tcp(127.0.0.1:3306)/quorrel?parseTime=true' -pool N
package main

import (
	"database/sql"
	"encoding/json"
	"flag"
	"io"
	"log"
	"net/http"
	"strings"
	"time"

	"github.com/go-sql-driver/mysql"
)

const columns = "id, title, completed, due_at, content, sort_order, created_at, updated_at"

type todo struct {
	ID        string  `json:"id"`
	Title     string  `json:"title"`
	Completed bool    `json:"completed"`
	DueAt     *string `json:"dueAt"`
	Content   string  `json:"content"`
	SortOrder int64   `json:"sortOrder"`
	CreatedAt string  `json:"createdAt"`
	UpdatedAt string  `json:"updatedAt"`
}

type peer struct {
	selectAll, selectOne, upsert *sql.Stmt
}

type scanner interface{ Scan(dest ...any) error }

func scanTodo(s scanner) (todo, error) {
	var t todo
	var due sql.NullTime
	var created, updated time.Time
	if err := s.Scan(&t.ID, &t.Title, &t.Completed, &due, &t.Content, &t.SortOrder, &created, &updated); err != nil {
		return t, err
	}
	if due.Valid {
		d := due.Time.Format("2006-01-02")
		t.DueAt = &d
	}
	t.CreatedAt = created.UTC().Format(time.RFC3339)
	t.UpdatedAt = updated.UTC().Format(time.RFC3339)
	return t, nil
}

func cors(h http.Header) {
	h.Set("Access-Control-Allow-Origin", "*")
	h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS")
	h.Set("Access-Control-Allow-Headers", "Content-Type")
}

func writeJSON(w http.ResponseWriter, status int, v any) {
	body, err := json.Marshal(v)
	if err != nil {
		plain(w, http.StatusInternalServerError, "Internal Server Error")
		return
	}
	w.Header().Set("Content-Type", "application/json")
	w.WriteHeader(status)
	w.Write(append(body, '\n'))
}

func plain(w http.ResponseWriter, status int, msg string) {
	w.Header().Set("Content-Type", "text/plain; charset=utf-8")
	w.WriteHeader(status)
	io.WriteString(w, msg+"\n")
}

func (p *peer) health(w http.ResponseWriter, r *http.Request) {
	cors(w.Header())
	w.Header().Set("Content-Type", "application/json")
	io.WriteString(w, "{\"status\":\"ok\"}\n")
}

func (p *peer) list(w http.ResponseWriter, r *http.Request) {
	cors(w.Header())
	if r.Method != http.MethodGet {
		plain(w, http.StatusMethodNotAllowed, "Method Not Allowed")
		return
	}
	rows, err := p.selectAll.QueryContext(r.Context())
	if err != nil {
		plain(w, http.StatusServiceUnavailable, "Service Unavailable")
		return
	}
	defer rows.Close()
	todos := make([]todo, 0, 128)
	for rows.Next() {
		t, err := scanTodo(rows)
		if err != nil {
			plain(w, http.StatusInternalServerError, "Internal Server Error")
			return
		}
		todos = append(todos, t)
	}
	if rows.Err() != nil {
		plain(w, http.StatusServiceUnavailable, "Service Unavailable")
		return
	}
	writeJSON(w, http.StatusOK, todos)
}

func (p *peer) one(w http.ResponseWriter, r *http.Request) {
	cors(w.Header())
	id := strings.TrimPrefix(r.URL.Path, "/api/todos/")
	switch r.Method {
	case http.MethodGet:
		t, err := scanTodo(p.selectOne.QueryRowContext(r.Context(), id))
		if err == sql.ErrNoRows {
			plain(w, http.StatusNotFound, "Not Found")
			return
		}
		if err != nil {
			plain(w, http.StatusServiceUnavailable, "Service Unavailable")
			return
		}
		writeJSON(w, http.StatusOK, t)
	case http.MethodPut:
		var t todo
		if err := json.NewDecoder(http.MaxBytesReader(w, r.Body, 1<<20)).Decode(&t); err != nil || t.Title == "" {
			plain(w, http.StatusBadRequest, "Bad Request")
			return
		}
		t.ID = id
		now := time.Now().UTC().Truncate(time.Second)
		var due any
		if t.DueAt != nil {
			due = *t.DueAt
		}
		if _, err := p.upsert.ExecContext(r.Context(), t.ID, t.Title, t.Completed, due, t.Content, t.SortOrder, now, now); err != nil {
			plain(w, http.StatusServiceUnavailable, "Service Unavailable")
			return
		}
		t.CreatedAt = now.Format(time.RFC3339)
		t.UpdatedAt = t.CreatedAt
		writeJSON(w, http.StatusOK, t)
	default:
		plain(w, http.StatusMethodNotAllowed, "Method Not Allowed")
	}
}

func main() {
	listen := flag.String("listen", "127.0.0.1:8081", "address to listen on")
	dsn := flag.String("dsn", "", "MySQL data source name")
	pool := flag.Int("pool", 16, "database connections")
	flag.Parse()
	cfg, err := mysql.ParseDSN(*dsn)
	if err != nil {
		log.Fatalf("gopeer: %v", err)
	}
	db, err := sql.Open("mysql", cfg.FormatDSN())
	if err != nil {
		log.Fatalf("gopeer: %v", err)
	}
	db.SetMaxOpenConns(*pool)
	db.SetMaxIdleConns(*pool)
	p := &peer{}
	for _, s := range []struct {
		dst  **sql.Stmt
		text string
	}{
		{&p.selectAll, "SELECT " + columns + " FROM todos ORDER BY sort_order ASC, created_at DESC"},
		{&p.selectOne, "SELECT " + columns + " FROM todos WHERE id = ?"},
		{&p.upsert, "INSERT INTO todos (" + columns + ") VALUES (?, ?, ?, ?, ?, ?, ?, ?)" +
			" ON DUPLICATE KEY UPDATE title = VALUES(title), completed = VALUES(completed), due_at = VALUES(due_at)," +
			" content = VALUES(content), sort_order = VALUES(sort_order), updated_at = VALUES(updated_at)"},
	} {
		if *s.dst, err = db.Prepare(s.text); err != nil {
			log.Fatalf("gopeer: preparing a statement: %v", err)
		}
	}
	mux := http.NewServeMux()
	mux.HandleFunc("/api/health", p.health)
	mux.HandleFunc("/api/todos", p.list)
	mux.HandleFunc("/api/todos/", p.one)
	srv := &http.Server{Addr: *listen, Handler: mux, ReadHeaderTimeout: 10 * time.Second, IdleTimeout: 120 * time.Second}
	log.Printf("gopeer listening on %s, pool %d", *listen, *pool)
	log.Fatal(srv.ListenAndServe())
}
