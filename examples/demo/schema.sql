-- Added to the ERP schema for the demo: the vessel table also records each engine's serial
-- number and running hours, so the agent's split of vessels into engine rows has data.
ALTER TABLE Y0002 ADD SERIEMOTOR1 VARCHAR(30);
ALTER TABLE Y0002 ADD HORASMOTOR1 INTEGER;
ALTER TABLE Y0002 ADD SERIEMOTOR2 VARCHAR(30);
ALTER TABLE Y0002 ADD HORASMOTOR2 INTEGER;
