-- Tables of the correlation library and its host, for PostgreSQL.
-- Unquoted names fold to lower case (tbl_inner_corrule); the library
-- never quotes them.
-- Run at every start: each statement must be idempotent ("ALTER TABLE t
-- ADD COLUMN [IF NOT EXISTS] c ..." is, as the host runs it only when c is
-- missing).
-- Statements are split at ';' outside quoted texts and dollar-quoted
-- bodies ($$ ... $$, $tag$ ... $tag$).

-- Advanced correlation rules; the insert is positional, keep the order.
CREATE TABLE IF NOT EXISTS tbl_cor_rule (
  RuleId       INTEGER NOT NULL PRIMARY KEY,
  RulePriority INTEGER,
  RuleLoad     SMALLINT,
  RulePeriod   INTEGER,
  RuleName     TEXT,
  XmlRule      TEXT,
  HmRule       TEXT,
  AlmInfos     TEXT
);

-- Built-in correlation rules.
CREATE TABLE IF NOT EXISTS tbl_inner_corRule (
  ruleId      INTEGER NOT NULL PRIMARY KEY,
  packageId   INTEGER,
  name        TEXT,
  ruleKey     TEXT,
  ruleContent TEXT,
  type        SMALLINT,
  corAlarms   TEXT,
  rulePeriod  INTEGER,
  active      SMALLINT,
  item1       TEXT
);

-- Simple correlation rules of all three kinds.
CREATE TABLE IF NOT EXISTS tbl_simple_correlation (
  Enabled            INTEGER,
  RuleID             INTEGER NOT NULL,
  GroupID            INTEGER,
  AlarmID            INTEGER,
  AlarmCategory      INTEGER,
  SecondTimes        INTEGER,
  Times              INTEGER,
  CorelationCategory INTEGER NOT NULL,
  Strategy           INTEGER,
  Comments           VARCHAR(300),
  PRIMARY KEY (RuleID, CorelationCategory)
);

-- The host's current alarms.
CREATE TABLE IF NOT EXISTS tbl_cur_alm (
  Csn         INTEGER NOT NULL PRIMARY KEY,
  GroupId     INTEGER,
  AlarmId     INTEGER,
  Severity    INTEGER,
  AckStatus   INTEGER,
  ClearStatus INTEGER,
  AckUtcTime  BIGINT,
  Location    TEXT,
  NeType      INTEGER
);

-- Audit records. LogTime: UTC seconds since 1970.
CREATE TABLE IF NOT EXISTS tbl_audit_log (
  id            BIGSERIAL PRIMARY KEY,
  LogTime       BIGINT,
  UserName      TEXT,
  OperationName TEXT,
  Description   TEXT,
  TargetLabel   TEXT,
  Target        TEXT,
  Total         INTEGER,
  FailedCount   INTEGER,
  Result        INTEGER
);

-- Events sent by the library. EventTime: UTC seconds since 1970.
CREATE TABLE IF NOT EXISTS tbl_fm_event (
  id          BIGSERIAL PRIMARY KEY,
  EventTime   BIGINT,
  SourceClass TEXT,
  EventName   TEXT,
  EventType   INTEGER,
  NameValues  TEXT
);

-- The host's runs that store alarm records (fmcorr replay, fmcorr serve),
-- one row each; its id is the RunId of their rows of tbl_alarm_log.
-- StartedAt: UTC seconds. Command: "replay FILE", "serve", ...
CREATE TABLE IF NOT EXISTS tbl_run (
  id        BIGSERIAL PRIMARY KEY,
  StartedAt BIGINT,
  Command   TEXT
);

-- Alarm records that passed through the host. StoredAt: UTC seconds.
-- RunId (added below): the run that stored the row (tbl_run; empty for
-- rows stored before runs were recorded). Stream, StreamLine, OccurTime and
-- the correlation columns: see below.
CREATE TABLE IF NOT EXISTS tbl_alarm_log (
  id          BIGSERIAL PRIMARY KEY,
  Csn         BIGINT,
  Kind        INTEGER,
  GroupId     INTEGER,
  AlarmId     INTEGER,
  NeType      INTEGER,
  Severity    INTEGER,
  AckStatus   INTEGER,
  ClearStatus INTEGER,
  AckUtcTime  BIGINT,
  Location    TEXT,
  StoredAt    BIGINT
);
-- Added to new and older tables alike; the host runs it only when the
-- column is missing.
ALTER TABLE tbl_alarm_log ADD COLUMN IF NOT EXISTS RunId BIGINT;
-- Stream, StreamLine (added below): the key of a record a client of the
-- alarm port sent in its acknowledged mode (the client's stream name and the
-- record's line in it), empty for other rows. A record sent again after a
-- failure has the same key and is passed over instead of stored twice.
ALTER TABLE tbl_alarm_log ADD COLUMN IF NOT EXISTS Stream TEXT;
ALTER TABLE tbl_alarm_log ADD COLUMN IF NOT EXISTS StreamLine BIGINT;
CREATE UNIQUE INDEX IF NOT EXISTS ix_alarm_log_stream
  ON tbl_alarm_log (Stream, StreamLine) WHERE Stream IS NOT NULL;
-- OccurTime: when the alarm event occurred, milliseconds
-- since 1970 UTC; empty when the record did not say.
ALTER TABLE tbl_alarm_log ADD COLUMN IF NOT EXISTS OccurTime BIGINT;
-- What the correlation engine decided for the record:
-- CorKind the kind of rule (0 none, 1 frequency, 2 intermittent, 4
-- advanced), CorRuleId its id, CorRootCsn the Csn of the record's root
-- (empty without one), Suppressed 1 when the record was kept out of the
-- current alarms (else 0), CorCount what the rule counted, CorResult the
-- engine's word for what happened ("root", "correlated", ...; empty for
-- none). Rows stored before the engines decided anything have them empty.
ALTER TABLE tbl_alarm_log ADD COLUMN IF NOT EXISTS CorKind INTEGER;
ALTER TABLE tbl_alarm_log ADD COLUMN IF NOT EXISTS CorRuleId INTEGER;
ALTER TABLE tbl_alarm_log ADD COLUMN IF NOT EXISTS CorRootCsn BIGINT;
ALTER TABLE tbl_alarm_log ADD COLUMN IF NOT EXISTS Suppressed INTEGER;
ALTER TABLE tbl_alarm_log ADD COLUMN IF NOT EXISTS CorCount INTEGER;
ALTER TABLE tbl_alarm_log ADD COLUMN IF NOT EXISTS CorResult TEXT;

-- Rule changes are announced on the channel fm_rule_change, from the
-- transaction that makes them: PostgreSQL delivers a notification at
-- commit, and drops it on rollback. The payload is "KIND:ID,ID,..." (the
-- rule ids the statement touched, ascending) or "KIND:*" (reload the kind:
-- the statement touched more than 500 rules, or emptied the table). KIND is
-- advanced (tbl_cor_rule), frequency, intermittent or ack-not-cleared
-- (tbl_simple_correlation, CorelationCategory 1, 2, 3). A statement that
-- changes no row sends nothing.
-- Applied whole under an advisory lock, so that processes starting together
-- do not replace the functions and triggers under each other; CREATE OR
-- REPLACE TRIGGER leaves no moment without a trigger.
DO $apply$
BEGIN
  PERFORM pg_advisory_xact_lock(hashtext('fm_rule_change schema'));

  CREATE OR REPLACE FUNCTION fm_rule_notify(kind TEXT, ids INTEGER[])
  RETURNS void LANGUAGE plpgsql AS $fn$
  BEGIN
    IF kind IS NULL OR ids IS NULL OR cardinality(ids) = 0 THEN
      RETURN;
    END IF;
    IF cardinality(ids) > 500 THEN
      PERFORM pg_notify('fm_rule_change', kind || ':*');
    ELSE
      PERFORM pg_notify('fm_rule_change',
                        kind || ':' || array_to_string(ids, ','));
    END IF;
  END
  $fn$;

  CREATE OR REPLACE FUNCTION fm_simple_rule_kind(category INTEGER)
  RETURNS TEXT LANGUAGE sql IMMUTABLE AS $fn$
    SELECT CASE category WHEN 1 THEN 'frequency' WHEN 2 THEN 'intermittent'
                         WHEN 3 THEN 'ack-not-cleared' END
  $fn$;

  -- At most 501 ids are gathered, enough to tell "more than 500".
  CREATE OR REPLACE FUNCTION fm_cor_rule_changed()
  RETURNS trigger LANGUAGE plpgsql AS $fn$
  DECLARE
    ids INTEGER[];
  BEGIN
    IF TG_OP = 'INSERT' THEN
      SELECT array_agg(id) INTO ids FROM (
        SELECT DISTINCT RuleId AS id FROM fm_new ORDER BY 1 LIMIT 501) c;
    ELSIF TG_OP = 'DELETE' THEN
      SELECT array_agg(id) INTO ids FROM (
        SELECT DISTINCT RuleId AS id FROM fm_old ORDER BY 1 LIMIT 501) c;
    ELSE
      SELECT array_agg(id) INTO ids FROM (
        SELECT RuleId AS id FROM fm_old UNION
        SELECT RuleId FROM fm_new ORDER BY 1 LIMIT 501) c;
    END IF;
    PERFORM fm_rule_notify('advanced', ids);
    RETURN NULL;
  END
  $fn$;

  -- No ':' outside quoted texts: the host's database layer would take it
  -- for a parameter (so no array slices).
  CREATE OR REPLACE FUNCTION fm_simple_rule_changed()
  RETURNS trigger LANGUAGE plpgsql AS $fn$
  DECLARE
    ids INTEGER[];
  BEGIN
    FOR k IN 1 .. 3 LOOP
      IF TG_OP = 'INSERT' THEN
        SELECT array_agg(id) INTO ids FROM (
          SELECT DISTINCT RuleID AS id FROM fm_new
          WHERE CorelationCategory = k ORDER BY 1 LIMIT 501) c;
      ELSIF TG_OP = 'DELETE' THEN
        SELECT array_agg(id) INTO ids FROM (
          SELECT DISTINCT RuleID AS id FROM fm_old
          WHERE CorelationCategory = k ORDER BY 1 LIMIT 501) c;
      ELSE
        SELECT array_agg(id) INTO ids FROM (
          SELECT RuleID AS id FROM fm_old WHERE CorelationCategory = k UNION
          SELECT RuleID FROM fm_new WHERE CorelationCategory = k
          ORDER BY 1 LIMIT 501) c;
      END IF;
      PERFORM fm_rule_notify(fm_simple_rule_kind(k), ids);
    END LOOP;
    RETURN NULL;
  END
  $fn$;

  -- TRUNCATE has no rows to name, so every kind of the table (the
  -- trigger arguments) is reloaded.
  CREATE OR REPLACE FUNCTION fm_rules_truncated()
  RETURNS trigger LANGUAGE plpgsql AS $fn$
  DECLARE
    i INTEGER;
  BEGIN
    FOR i IN 0 .. TG_NARGS - 1 LOOP
      PERFORM pg_notify('fm_rule_change', TG_ARGV[i] || ':*');
    END LOOP;
    RETURN NULL;
  END
  $fn$;

  CREATE OR REPLACE TRIGGER fm_cor_rule_insert AFTER INSERT ON tbl_cor_rule
    REFERENCING NEW TABLE AS fm_new
    FOR EACH STATEMENT EXECUTE FUNCTION fm_cor_rule_changed();
  CREATE OR REPLACE TRIGGER fm_cor_rule_update AFTER UPDATE ON tbl_cor_rule
    REFERENCING OLD TABLE AS fm_old NEW TABLE AS fm_new
    FOR EACH STATEMENT EXECUTE FUNCTION fm_cor_rule_changed();
  CREATE OR REPLACE TRIGGER fm_cor_rule_delete AFTER DELETE ON tbl_cor_rule
    REFERENCING OLD TABLE AS fm_old
    FOR EACH STATEMENT EXECUTE FUNCTION fm_cor_rule_changed();
  CREATE OR REPLACE TRIGGER fm_cor_rule_truncate AFTER TRUNCATE
    ON tbl_cor_rule
    FOR EACH STATEMENT EXECUTE FUNCTION fm_rules_truncated('advanced');

  CREATE OR REPLACE TRIGGER fm_simple_rule_insert AFTER INSERT
    ON tbl_simple_correlation REFERENCING NEW TABLE AS fm_new
    FOR EACH STATEMENT EXECUTE FUNCTION fm_simple_rule_changed();
  CREATE OR REPLACE TRIGGER fm_simple_rule_update AFTER UPDATE
    ON tbl_simple_correlation
    REFERENCING OLD TABLE AS fm_old NEW TABLE AS fm_new
    FOR EACH STATEMENT EXECUTE FUNCTION fm_simple_rule_changed();
  CREATE OR REPLACE TRIGGER fm_simple_rule_delete AFTER DELETE
    ON tbl_simple_correlation REFERENCING OLD TABLE AS fm_old
    FOR EACH STATEMENT EXECUTE FUNCTION fm_simple_rule_changed();
  CREATE OR REPLACE TRIGGER fm_simple_rule_truncate AFTER TRUNCATE
    ON tbl_simple_correlation
    FOR EACH STATEMENT EXECUTE FUNCTION
      fm_rules_truncated('frequency', 'intermittent', 'ack-not-cleared');
END
$apply$;
