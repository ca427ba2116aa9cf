-- Tables of the correlation library and its host, for SQLite.
-- Run at every start: each statement must be idempotent ("ALTER TABLE t
-- ADD COLUMN c ..." is, as the host runs it only when c is missing).
-- Statements are split at ';' outside quoted texts.
-- Rule changes are not announced here (PostgreSQL's schema sends them to
-- the other processes): an SQLite database has one process.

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
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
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
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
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
  id        INTEGER PRIMARY KEY AUTOINCREMENT,
  StartedAt BIGINT,
  Command   TEXT
);

-- Alarm records that passed through the host. StoredAt: UTC seconds.
-- RunId (added below): the run that stored the row (tbl_run; empty for
-- rows stored before runs were recorded). Stream, StreamLine, OccurTime and
-- the correlation columns: see below.
CREATE TABLE IF NOT EXISTS tbl_alarm_log (
  id          INTEGER PRIMARY KEY AUTOINCREMENT,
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
ALTER TABLE tbl_alarm_log ADD COLUMN RunId BIGINT;
-- Stream, StreamLine (added below): the key of a record a client of the
-- alarm port sent in its acknowledged mode (the client's stream name and the
-- record's line in it), empty for other rows. A record sent again after a
-- failure has the same key and is passed over instead of stored twice.
ALTER TABLE tbl_alarm_log ADD COLUMN Stream TEXT;
ALTER TABLE tbl_alarm_log ADD COLUMN StreamLine BIGINT;
CREATE UNIQUE INDEX IF NOT EXISTS ix_alarm_log_stream
  ON tbl_alarm_log (Stream, StreamLine) WHERE Stream IS NOT NULL;
-- OccurTime: when the alarm event occurred, milliseconds
-- since 1970 UTC; empty when the record did not say.
ALTER TABLE tbl_alarm_log ADD COLUMN OccurTime BIGINT;
-- What the correlation engine decided for the record:
-- CorKind the kind of rule (0 none, 1 frequency, 2 intermittent, 4
-- advanced), CorRuleId its id, CorRootCsn the Csn of the record's root
-- (empty without one), Suppressed 1 when the record was kept out of the
-- current alarms (else 0), CorCount what the rule counted, CorResult the
-- engine's word for what happened ("root", "correlated", ...; empty for
-- none). Rows stored before the engines decided anything have them empty.
ALTER TABLE tbl_alarm_log ADD COLUMN CorKind INTEGER;
ALTER TABLE tbl_alarm_log ADD COLUMN CorRuleId INTEGER;
ALTER TABLE tbl_alarm_log ADD COLUMN CorRootCsn BIGINT;
ALTER TABLE tbl_alarm_log ADD COLUMN Suppressed INTEGER;
ALTER TABLE tbl_alarm_log ADD COLUMN CorCount INTEGER;
ALTER TABLE tbl_alarm_log ADD COLUMN CorResult TEXT;
