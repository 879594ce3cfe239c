-- Aggregate backends: one virtual model served by a main member with a
-- fallback member. Rebuilds backends to admit the type "aggregate".

PRAGMA foreign_keys = OFF;

CREATE TABLE backends_new (
    id                    TEXT    NOT NULL PRIMARY KEY,
    name                  TEXT    NOT NULL UNIQUE COLLATE NOCASE,
    type                  TEXT    NOT NULL CHECK (type IN (
                              'ollama', 'llamacpp', 'vllm', 'lmstudio', 'mlx',
                              'openai', 'nvidia', 'openrouter', 'deepseek', 'kimi', 'minimax',
                              'azure_openai', 'anthropic', 'gemini', 'bedrock', 'aggregate')),
    base_url              TEXT    NOT NULL,
    is_active             INTEGER NOT NULL DEFAULT 1,
    is_healthy            INTEGER NOT NULL DEFAULT 0,
    last_checked_at       TEXT,
    available_models      TEXT    NOT NULL DEFAULT '[]',
    disabled_models       TEXT    NOT NULL DEFAULT '[]',
    default_model         TEXT,
    created_at            TEXT    NOT NULL DEFAULT CURRENT_TIMESTAMP,
    model_aliases         TEXT    NOT NULL DEFAULT '{}',
    aggr_main_backend     TEXT    NOT NULL DEFAULT '',
    aggr_main_model       TEXT    NOT NULL DEFAULT '',
    aggr_fallback_backend TEXT    NOT NULL DEFAULT '',
    aggr_fallback_model   TEXT    NOT NULL DEFAULT ''
);

INSERT INTO backends_new (id, name, type, base_url, is_active, is_healthy, last_checked_at,
                          available_models, disabled_models, default_model, created_at,
                          model_aliases)
SELECT id, name, type, base_url, is_active, is_healthy, last_checked_at,
       available_models, disabled_models, default_model, created_at, model_aliases
FROM backends;

DROP TABLE backends;
ALTER TABLE backends_new RENAME TO backends;

PRAGMA foreign_keys = ON;

ALTER TABLE audit_logs ADD COLUMN aggregated INTEGER NOT NULL DEFAULT 0;
ALTER TABLE audit_logs ADD COLUMN aggregated_fallback INTEGER NOT NULL DEFAULT 0;
ALTER TABLE audit_logs ADD COLUMN aggregated_source TEXT;
ALTER TABLE audit_logs ADD COLUMN aggregated_main_status INTEGER;
