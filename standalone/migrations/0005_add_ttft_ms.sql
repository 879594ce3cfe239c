-- Time to the first response chunk.
ALTER TABLE audit_logs ADD COLUMN ttft_ms INTEGER;
ALTER TABLE rollup_hourly_by_server ADD COLUMN ttft_sum_ms INTEGER NOT NULL DEFAULT 0;
