-- Prices frozen on each audit row, and hourly totals per model pair and per key.

ALTER TABLE audit_logs ADD COLUMN served_model TEXT;
ALTER TABLE audit_logs ADD COLUMN cost_input_usd REAL;
ALTER TABLE audit_logs ADD COLUMN cost_output_usd REAL;
ALTER TABLE audit_logs ADD COLUMN price_status TEXT;
ALTER TABLE audit_logs ADD COLUMN price_pattern TEXT;
ALTER TABLE audit_logs ADD COLUMN price_source TEXT;
ALTER TABLE audit_logs ADD COLUMN input_rate_per_m REAL;
ALTER TABLE audit_logs ADD COLUMN output_rate_per_m REAL;

CREATE TABLE rollup_hourly_model (
    bucket_hour       TEXT    NOT NULL,
    model_key         TEXT    NOT NULL,
    requested_alias   TEXT,
    served_model      TEXT,
    requests          INTEGER NOT NULL DEFAULT 0,
    prompt_tokens     INTEGER NOT NULL DEFAULT 0,
    completion_tokens INTEGER NOT NULL DEFAULT 0,
    cost_input_usd    REAL    NOT NULL DEFAULT 0,
    cost_output_usd   REAL    NOT NULL DEFAULT 0,
    priced_requests   INTEGER NOT NULL DEFAULT 0,
    unpriced_requests INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (bucket_hour, model_key)
);

CREATE INDEX idx_rollup_model_bucket ON rollup_hourly_model (bucket_hour);

CREATE TABLE rollup_hourly_key (
    bucket_hour       TEXT    NOT NULL,
    client_key        TEXT    NOT NULL,
    requests          INTEGER NOT NULL DEFAULT 0,
    prompt_tokens     INTEGER NOT NULL DEFAULT 0,
    completion_tokens INTEGER NOT NULL DEFAULT 0,
    cost_input_usd    REAL    NOT NULL DEFAULT 0,
    cost_output_usd   REAL    NOT NULL DEFAULT 0,
    priced_requests   INTEGER NOT NULL DEFAULT 0,
    unpriced_requests INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (bucket_hour, client_key)
);

CREATE INDEX idx_rollup_key_bucket ON rollup_hourly_key (bucket_hour);
