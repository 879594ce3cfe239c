-- Orvane gateway schema: the first version.

CREATE TABLE meta (
    key   TEXT NOT NULL PRIMARY KEY,
    value TEXT NOT NULL
);

INSERT INTO meta (key, value) VALUES ('next_id', '1');

-- The live tail of proxied requests: 500 rotating slots, id = slot number.
CREATE TABLE audit_logs (
    id                INTEGER NOT NULL PRIMARY KEY,
    ts                TEXT    NOT NULL,
    model_id          TEXT    NOT NULL,
    server_id         TEXT    NOT NULL,
    api_key_id        TEXT    REFERENCES api_keys (id) ON DELETE SET NULL,
    prompt_tokens     INTEGER NOT NULL DEFAULT 0,
    completion_tokens INTEGER NOT NULL DEFAULT 0,
    total_tokens      INTEGER NOT NULL DEFAULT 0,
    prompt_raw        TEXT,
    response_raw      TEXT,
    latency_ms        INTEGER NOT NULL DEFAULT 0,
    client_ip         TEXT,
    status_code       INTEGER NOT NULL DEFAULT 200,
    error_message     TEXT,
    error_type        TEXT
);

CREATE INDEX idx_audit_ts ON audit_logs (ts DESC);

-- Hourly totals; a row's contribution outlives the replacement of its slot.
CREATE TABLE rollup_hourly_overall (
    bucket_hour       TEXT    NOT NULL PRIMARY KEY,
    requests          INTEGER NOT NULL DEFAULT 0,
    prompt_tokens     INTEGER NOT NULL DEFAULT 0,
    completion_tokens INTEGER NOT NULL DEFAULT 0,
    total_tokens      INTEGER NOT NULL DEFAULT 0,
    latency_sum_ms    INTEGER NOT NULL DEFAULT 0,
    input_cost_usd    REAL    NOT NULL DEFAULT 0,
    output_cost_usd   REAL    NOT NULL DEFAULT 0,
    errors_4xx        INTEGER NOT NULL DEFAULT 0,
    errors_5xx        INTEGER NOT NULL DEFAULT 0,
    errors_429        INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE rollup_hourly_by_server (
    bucket_hour       TEXT    NOT NULL,
    server_id         TEXT    NOT NULL,
    requests          INTEGER NOT NULL DEFAULT 0,
    prompt_tokens     INTEGER NOT NULL DEFAULT 0,
    completion_tokens INTEGER NOT NULL DEFAULT 0,
    total_tokens      INTEGER NOT NULL DEFAULT 0,
    latency_sum_ms    INTEGER NOT NULL DEFAULT 0,
    input_cost_usd    REAL    NOT NULL DEFAULT 0,
    output_cost_usd   REAL    NOT NULL DEFAULT 0,
    errors_4xx        INTEGER NOT NULL DEFAULT 0,
    errors_5xx        INTEGER NOT NULL DEFAULT 0,
    errors_429        INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (bucket_hour, server_id)
);

CREATE INDEX idx_rollup_server_bucket ON rollup_hourly_by_server (bucket_hour DESC);

CREATE TABLE api_keys (
    id         TEXT    NOT NULL PRIMARY KEY,
    name       TEXT    NOT NULL,
    key_hash   TEXT    NOT NULL UNIQUE,
    created_at TEXT    NOT NULL DEFAULT CURRENT_TIMESTAMP,
    is_active  INTEGER NOT NULL DEFAULT 1
);

CREATE TABLE backends (
    id               TEXT    NOT NULL PRIMARY KEY,
    name             TEXT    NOT NULL UNIQUE COLLATE NOCASE,
    type             TEXT    NOT NULL CHECK (type IN (
                         'ollama', 'llamacpp', 'vllm', 'lmstudio', 'mlx',
                         'openai', 'openrouter', 'deepseek', 'kimi', 'minimax',
                         'azure_openai', 'anthropic', 'gemini', 'bedrock')),
    base_url         TEXT    NOT NULL,
    is_active        INTEGER NOT NULL DEFAULT 1,
    is_healthy       INTEGER NOT NULL DEFAULT 0,
    last_checked_at  TEXT,
    available_models TEXT    NOT NULL DEFAULT '[]',
    disabled_models  TEXT    NOT NULL DEFAULT '[]',
    default_model    TEXT,
    created_at       TEXT    NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE settings (
    key        TEXT NOT NULL PRIMARY KEY,
    value      TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE TABLE model_prices (
    model_pattern      TEXT NOT NULL PRIMARY KEY,
    openrouter_id      TEXT,
    input_price_per_m  REAL NOT NULL,
    output_price_per_m REAL NOT NULL,
    updated_at         TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    notes              TEXT
);

CREATE INDEX idx_model_prices_pattern_len ON model_prices (LENGTH(model_pattern) DESC);

CREATE TABLE console_users (
    id            TEXT NOT NULL PRIMARY KEY,
    username      TEXT NOT NULL UNIQUE COLLATE NOCASE,
    password_hash TEXT NOT NULL,
    role          TEXT NOT NULL DEFAULT 'admin' CHECK (role IN ('admin', 'viewer')),
    created_at    TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    last_login_at TEXT
);

CREATE TABLE console_sessions (
    token_hash   TEXT NOT NULL PRIMARY KEY,
    user_id      TEXT NOT NULL REFERENCES console_users (id) ON DELETE CASCADE,
    created_at   TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP,
    expires_at   TEXT NOT NULL,
    user_agent   TEXT,
    last_seen_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);

CREATE INDEX idx_console_sessions_user_id ON console_sessions (user_id);
CREATE INDEX idx_console_sessions_expires_at ON console_sessions (expires_at);
