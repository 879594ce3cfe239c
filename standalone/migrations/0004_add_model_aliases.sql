-- Client-facing aliases the user gives to a backend's upstream model ids.
ALTER TABLE backends ADD COLUMN model_aliases TEXT NOT NULL DEFAULT '{}';
