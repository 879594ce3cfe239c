-- Seed prices (US dollars per million tokens). The start-up price apply
-- replaces these rows with the built-in table; rows marked "user" are never
-- replaced.

INSERT OR IGNORE INTO model_prices
    (model_pattern, openrouter_id, input_price_per_m, output_price_per_m, updated_at, notes)
VALUES
    ('claude-sonnet-4.5', 'anthropic/claude-sonnet-4.5', 3.0, 15.0, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('qwen3-coder-next', 'qwen/qwen3-coder-next', 0.11, 0.8, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('deepseek-v3.2', 'deepseek/deepseek-v3.2', 0.27, 0.4, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('qwen2.5-coder', 'qwen/qwen-2.5-coder-32b-instruct', 0.07, 0.16, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('claude-haiku', 'anthropic/claude-haiku-4.5', 1.0, 5.0, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('gpt-4.1-nano', 'openai/gpt-4.1-nano', 0.1, 0.4, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('claude-opus', 'anthropic/claude-opus-4', 15.0, 75.0, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('deepseek-r1', 'deepseek/deepseek-r1', 0.7, 2.5, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('deepseek-v3', 'deepseek/deepseek-chat-v3', 0.3, 0.88, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('gemma-4-26b', 'google/gemma-4-26b', 0.1, 0.3, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('gpt-oss-20b', 'openai/gpt-oss-20b', 0.04, 0.16, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('qwen3-coder', 'qwen/qwen3-coder', 0.22, 0.95, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('minimax-m2', 'minimax/minimax-m2', 0.3, 1.2, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('qwen3-next', 'qwen/qwen3-next-80b-a3b-instruct', 0.1, 0.8, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('kimi-k2.5', 'moonshotai/kimi-k2.5', 0.6, 2.5, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('deepseek', 'deepseek/deepseek-r1', 0.7, 2.5, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('nemotron', 'nvidia/nemotron-nano-9b-v2', 0.04, 0.16, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('gemma-3', 'google/gemma-3-27b-it', 0.09, 0.17, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('glm-4.5', 'z-ai/glm-4.5', 0.35, 1.55, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('gpt-oss', 'openai/gpt-oss-120b', 0.09, 0.45, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('kimi-k2', 'moonshotai/kimi-k2', 0.5, 2.4, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('mistral', 'mistralai/mistral-small-3.2-24b-instruct', 0.06, 0.18, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('qwen3.5', 'qwen/qwen3.5-397b-a17b', 0.6, 3.6, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('qwen3.6', 'qwen/qwen3.6-plus', 0.6, 3.6, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('claude', 'anthropic/claude-opus-4', 15.0, 75.0, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('gemma4', 'google/gemma-4-26b', 0.1, 0.3, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('gemma', 'google/gemma-3-27b-it', 0.09, 0.17, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('glm-5', 'z-ai/glm-5', 0.6, 1.92, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('qwen3', 'qwen/qwen3-235b-a22b', 0.13, 0.6, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('kimi', 'moonshotai/kimi-k2.5', 0.6, 2.5, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('glm', 'z-ai/glm-5', 0.6, 1.92, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('atlas-coder', 'qwen/qwen3-coder', 0.22, 0.95, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('atlas-chat', 'qwen/qwen3-235b-a22b', 0.13, 0.6, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('nimbus-fast', 'openai/gpt-oss-20b', 0.04, 0.16, '2026-05-08T04:49:17Z', 'seed:2026-05-08'),
    ('nimbus-deep', 'deepseek/deepseek-r1', 0.7, 2.5, '2026-05-08T04:49:17Z', 'seed:2026-05-08');
